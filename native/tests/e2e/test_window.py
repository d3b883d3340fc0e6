"""The shipping program's window under a virtual display: title, size, fixed size, the
rendered page, and the exit code of closing it."""

import os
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
