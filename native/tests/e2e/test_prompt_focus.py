"""The password prompt holds the keyboard: with real key presses, Return and Escape in its
field do nothing (Return does not reach "Add new file" behind the layer and open the file
chooser again), and Tab never walks into the controls behind the layer."""

import os
import unittest

import harness

PASSWORD = "pw-prompt-focus"

# Where the keyboard focus is, as the selector-like name of the focused element.
FOCUSED = """
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  if (e.closest('.password-input-background')) return 'prompt:' + (e.id || e.className);
  return 'behind:' + (e.id || e.className);
"""


class PromptFocusTest(unittest.TestCase):
    def test_return_escape_and_tab_stay_in_the_prompt(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            app.create_profile(PASSWORD)

            # A row behind the layer, so its status button is one more control to stay out of.
            plain = s.path("home", "notes.txt")
            with open(plain, "wb") as f:
                f.write(b"notes")
            brim = s.path("home", "notes.brim")
            app.queue_dialog(plain)
            app.click(".button-file-path")
            app.event("dialog.open")
            app.js("await until(() => document.querySelector('.history-element-wrapper'));")

            app.queue_dialog(brim)
            app.click(".button-file-path")
            app.event("dialog.open")
            self.assertEqual(app.js("await until(() => document.activeElement?.id === "
                                    "'password-input-filed'); " + FOCUSED),
                             "prompt:password-input-filed")
            app.record_calls()

            for key in ("Return", "Escape"):
                with self.subTest(key=key):
                    app.key(key)
                    app.js("await sleep(400);")
                    self.assertIsNotNone(app.js(
                        "return document.querySelector('.password-input-background') && 1;"))
                    self.assertEqual([c["cmd"] for c in app.calls()], [])

            for key in ("Tab", "shift+Tab"):
                with self.subTest(key=key):
                    seen = []
                    for _ in range(6):
                        app.key(key)
                        app.js("await sleep(60);")
                        seen.append(app.js(FOCUSED))
                    self.assertFalse([f for f in seen if f.startswith("behind:")], seen)
                    self.assertIn("prompt:submit", seen)

            # Typed into the field, the password decrypts; the main screen is reachable again.
            app.click("#password-input-filed")
            app.type(PASSWORD)
            app.js(f"await until(() => document.getElementById('password-input-filed').value "
                   f"=== '{PASSWORD}');")
            app.click(".submit")
            app.js("await until(() => !document.querySelector('.password-input-background') && "
                   "document.querySelectorAll('.history-element-wrapper').length === 2, 60000);",
                   timeout=70)
            self.assertTrue(os.path.exists(plain))
            self.assertFalse(app.js("return document.querySelector('.button-file-path').inert;"))
            app.close()
            self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    harness.main()
