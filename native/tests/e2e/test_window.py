"""The shipping program's window under a virtual display: title, size, fixed size, the
rendered page, and the exit code of closing it."""

import os
import subprocess
import time
import unittest

import harness


class WindowTest(unittest.TestCase):
    def test_window_shows_the_page_and_closing_ends_the_process_with_0(self):
        with harness.Session() as s:
            app = s.launch(shipping=True)
            win = app.window()
            self.assertEqual(s.title(win), "Brimsafe Alpha")
            self.assertEqual(s.geometry(win), (500, 600))
            # Not resizable: the window asks the window manager for one size only.
            self.assertEqual(s.size_hints(win), ((500, 600), (500, 600)))

            # The page is drawn once its script has run; until then the view is one colour.
            folder = os.environ.get("BRIM_E2E_ARTIFACTS") or s.path()
            os.makedirs(folder, exist_ok=True)
            shot = os.path.join(folder, "profile-screen.png")
            colours = harness.wait_for(
                lambda: (n := s.colours(s.screenshot(win, shot))) > 20 and n,
                timeout=30, interval=0.25, what="the page to be drawn")
            self.assertGreater(colours, 20)

            s.close_window(win)
            self.assertEqual(app.wait_exit(), 0)
            self.assertEqual(s.windows(visible=False), [])

    def test_the_first_frames_show_the_page_background_and_no_light_flash(self):
        # Light pixels: the toolkit's window grey (#f6f5f4), the view's white and the like.
        # The drawn page has only its white text among them (about 1 %).
        def light_share(path):
            raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True,
                                 check=True).stdout
            pixels = len(raw) // 3
            light = sum(1 for i in range(0, len(raw), 3) if min(raw[i:i + 3]) >= 0xd0)
            return light / pixels

        folder = os.environ.get("BRIM_E2E_ARTIFACTS")
        for compositing in (False, True):
            with self.subTest(compositing=compositing), harness.Session() as s:
                app = s.launch(shipping=True, WEBKIT_DISABLE_COMPOSITING_MODE=None if compositing
                               else "1")
                win = harness.wait_for(lambda: (w := s.windows()) and w[0], timeout=30,
                                       interval=0.005, what="the window")
                mapped = time.monotonic()
                shots = []
                while not shots or time.monotonic() - mapped < 0.3:
                    shots.append(s.screenshot(win, os.path.join(folder or s.path(),
                                                                f"first-{compositing}-{len(shots)}.png")))
                for shot in shots:
                    self.assertLess(light_share(shot), 0.05, shot)
                s.close_window(win)
                self.assertEqual(app.wait_exit(), 0)

    def test_a_shell_that_cannot_be_built_is_fatal_with_101_and_leaves_no_window(self):
        with harness.Session() as s:
            # No display to open: the shell cannot be built.
            app = s.launch(shipping=True, DISPLAY=None)
            self.assertEqual(app.wait_exit(), 101)
            self.assertIn("src\\main:96", app.stderr)
            self.assertIn("error while running application: ShellError", app.stderr)
            self.assertEqual(s.windows(visible=False), [])


if __name__ == "__main__":
    harness.main()
