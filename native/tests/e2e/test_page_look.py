"""How the page looks in the real web view: measured styles and boxes of both screens and the
prompt, and screenshots of each (kept in BRIM_E2E_ARTIFACTS when set)."""

import json
import os
import unittest

import harness

PASSWORD = "pw-look-1"
LONG_NAME = "a-very-long-file-name-that-cannot-fit-in-its-row-of-the-history-list.txt"

# Reads, for each [selector, property], the computed value; "rect.*" reads the box instead.
MEASURE = """
  const out = {};
  for (const [sel, prop] of %s) {
    const e = document.querySelector(sel);
    if (!e) { out[sel + ' ' + prop] = null; continue; }
    const r = e.getBoundingClientRect();
    out[sel + ' ' + prop] = prop.startsWith('rect.') ? Math.round(r[prop.slice(5)] * 10) / 10
                                                      : getComputedStyle(e).getPropertyValue(prop);
  }
  return out;
"""


def artifacts(session):
    folder = os.environ.get("BRIM_E2E_ARTIFACTS") or session.path("shots")
    os.makedirs(folder, exist_ok=True)
    return folder


class LookTest(unittest.TestCase):
    def check(self, app, table):
        got = app.js(MEASURE % json.dumps([[sel, prop] for sel, prop, _ in table]))
        for sel, prop, want in table:
            with self.subTest(f"{sel} {prop}"):
                self.assertEqual(got[f"{sel} {prop}"], want)

    def test_profile_screen(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            win = app.window()
            self.check(app, [
                ("body", "background-color", "rgb(32, 33, 39)"),
                ("#root", "rect.height", 600),
                (".user-creation", "padding-top", "60px"),
                (".user-creation", "padding-bottom", "80px"),
                (".user-creation h1", "color", "rgb(255, 255, 255)"),
                (".test-input-title", "font-size", "14px"),
                (".test-input-title", "color", "rgb(197, 197, 197)"),
                ("#username", "width", "300px"),
                ("#username", "rect.height", 40),
                ("#username", "background-color", "rgb(25, 26, 31)"),
                ("#username", "border-radius", "10px"),
                ("#username", "font-size", "16px"),
                (".create-user-button", "rect.width", 180),
                (".create-user-button", "rect.height", 30),
                (".create-user-button", "background-color", "rgb(0, 71, 255)"),
                (".create-user-button", "font-weight", "700"),
            ])
            # Heading at the top, button at the bottom (600 - 80), fields 25 apart between.
            boxes = app.js("""
              const r = (s) => document.querySelector(s).getBoundingClientRect();
              const inputs = [...document.querySelectorAll('.test-input')].map((e) => e.getBoundingClientRect());
              return { h1: r('.user-creation h1').top, button: r('.create-user-button').bottom,
                       gaps: [inputs[1].top - inputs[0].bottom, inputs[2].top - inputs[1].bottom],
                       centre: r('.create-user-button').left + r('.create-user-button').width / 2 };
            """)
            self.assertEqual(boxes["h1"], 60)
            self.assertEqual(boxes["button"], 520)
            self.assertEqual(boxes["gaps"], [25, 25])
            self.assertEqual(boxes["centre"], 250)

            # Focused field: the accent outline and the glow (shot after its transition).
            app.type_into("#username", "ann")
            app.js("await sleep(300);")
            self.check(app, [
                ("#username", "outline-color", "rgb(0, 71, 255)"),
                ("#username", "box-shadow", "rgba(24, 54, 204, 0.67) 0px 0px 13px 0px"),
            ])
            s.screenshot(win, os.path.join(artifacts(s), "profile.png"))

    def test_main_screen_rows_and_prompt(self):
        with harness.Session() as s:
            # Composited as the shipping program runs: without it the web view draws no
            # backdrop filter, and the prompt's blur would be missing from the shot.
            app = s.launch(WEBKIT_DISABLE_COMPOSITING_MODE=None)
            app.wait_loaded()
            win = app.window()
            app.js(f"await invoke('create_new_user', {{ username: 'ann', password: '{PASSWORD}', "
                   "overwrite: false }); location.reload();")
            app.wait_loaded()
            app.js("await until(() => document.querySelector('.app'));")

            names = ["notes.txt", LONG_NAME, "photo.jpg"]
            for name in names:
                with open(s.path("home", name), "w") as f:
                    f.write(name)
                app.queue_dialog(s.path("home", name))
                app.click(".button-file-path")
                app.js(f"await until(() => document.querySelectorAll('.history-element-wrapper')"
                       f".length === {names.index(name) + 1});")
            # One decrypted back: a red row on top.
            app.queue_dialog(s.path("home", "notes.brim"))
            app.click(".button-file-path")
            app.type_into("#password-input-filed", PASSWORD)
            app.click(".submit")
            app.js("await until(() => document.querySelectorAll('.history-element-wrapper')"
                   ".length === 4 && !document.querySelector('.password-input-background'));")
            app.js("await sleep(300);")  # the focus glow of the button fades
            s.screenshot(win, os.path.join(artifacts(s), "main.png"))

            first, second = ".history-element-wrapper:nth-child(1)", ".history-element-wrapper:nth-child(2)"
            long_row = ".history-element-wrapper:nth-child(3)"
            self.check(app, [
                (".app", "rect.width", 400),
                (".app", "rect.left", 50),
                (".history", "margin-top", "50px"),
                (".history .header", "font-size", "42px"),
                (".history .header", "color", "rgb(197, 197, 197)"),
                (".history-list", "rect.height", 400),
                (".history-list", "overflow-y", "scroll"),
                (first, "rect.height", 50),
                (first, "margin-bottom", "20px"),
                (first, "background-color", "rgb(25, 26, 31)"),
                (first, "border-radius", "10px"),
                (first + " .status", "background-color", "rgb(200, 11, 11)"),
                (first + " .status", "rect.width", 40),
                (first + " .status", "rect.height", 50),
                (second + " .status", "background-color", "rgb(19, 150, 24)"),
                (first + " img", "rect.width", 15),
                (first + " img", "rect.height", 19),
                (first + " h3", "font-size", "16px"),
                (first + " p", "font-size", "12px"),
                (first + " p", "color", "rgb(172, 172, 172)"),
                (long_row + " h3", "text-overflow", "ellipsis"),
                (long_row + " h3", "white-space", "nowrap"),
                (long_row + " h3", "rect.width", 300),
                (long_row, "rect.height", 50),
                (".button-file-path", "rect.height", 30),
                (".button-file-path", "background-color", "rgb(0, 71, 255)"),
                (".button-file-path img", "rect.width", 18),
            ])
            # The long name is cut, not wrapped; the button sits 10 below the list, centred.
            layout = app.js(f"""
              const h3 = document.querySelector('{long_row} h3');
              const r = (s) => document.querySelector(s).getBoundingClientRect();
              const b = r('.button-file-path');
              return {{ cut: h3.scrollWidth > h3.clientWidth, name: h3.textContent,
                        below: b.top - r('.history-list').bottom, centre: b.left + b.width / 2,
                        bottom: b.bottom }};
            """)
            bottom = layout.pop("bottom")
            self.assertLessEqual(bottom, 600)
            self.assertEqual(layout, {"cut": True, "name": LONG_NAME.replace(".txt", ".brim"),
                                      "below": 10, "centre": 250})

            # More rows than fit scroll inside the list; the button stays where it was.
            for i in range(3):
                name = f"more-{i}.txt"
                with open(s.path("home", name), "w") as f:
                    f.write(name)
                app.queue_dialog(s.path("home", name))
                app.click(".button-file-path")
                app.js(f"await until(() => document.querySelectorAll('.history-element-wrapper')"
                       f".length === {5 + i});")
            scroll = app.js("""
              const l = document.querySelector('.history-list');
              const b = document.querySelector('.button-file-path').getBoundingClientRect();
              return { scrolls: l.scrollHeight > l.clientHeight, listHeight: l.clientHeight,
                       buttonBottom: b.bottom, page: document.scrollingElement.scrollHeight };
            """)
            self.assertEqual(scroll, {"scrolls": True, "listHeight": 400, "buttonBottom": bottom,
                                      "page": 600})

            # The prompt covers the whole window: the controls behind it are out of reach.
            app.queue_dialog(s.path("home", "photo.brim"))
            app.click(".button-file-path")
            app.type_into("#password-input-filed", "secret")
            self.check(app, [
                (".password-input-background", "rect.width", 500),
                (".password-input-background", "rect.height", 600),
                (".password-input-background", "background-color", "rgba(0, 0, 0, 0.2)"),
                (".password-input-background", "backdrop-filter", "blur(2.5px)"),
                ("#password-input-filed", "background-color", "rgb(45, 47, 56)"),
                (".submit", "rect.height", 30),
                (".submit", "background-color", "rgb(0, 71, 255)"),
                (".submit", "margin-top", "20px"),
                (".cancel", "background-color", "rgba(0, 0, 0, 0)"),
            ])
            covered = app.js("""
              const b = document.querySelector('.button-file-path').getBoundingClientRect();
              const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
              return !!hit.closest('.password-input-background');
            """)
            self.assertTrue(covered)
            app.js("await sleep(300);")
            s.screenshot(win, os.path.join(artifacts(s), "prompt.png"))
            # A real click where the button shows through opens no dialog.
            app.record_calls()
            app.click(".button-file-path")
            app.js("await sleep(300);")
            self.assertEqual(app.calls("shell|dialog.open"), [])


if __name__ == "__main__":
    harness.main()
