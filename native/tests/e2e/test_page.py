"""The page driven as the user drives it: real clicks and key presses in the real web view,
with only the open-file dialog scripted. Profile creation, encryption, decryption with the
right and a wrong password, the prompt's Cancel, and a restart; then the same commands called
as the page calls them, with their answers and the lines they leave on the streams."""

import contextlib
import json
import os
import re
import unittest

import harness

PASSWORD = "correct horse"


@contextlib.contextmanager
def step(name):
    """One step of a flow whose later steps need the earlier ones: a failure ends the flow."""
    try:
        yield
    except Exception as e:
        raise AssertionError(f"{name}: {e}") from e


def set_fields(app, values):
    """Fills the profile fields at once (for the form checks, where typing adds nothing)."""
    app.js("""
      for (const [id, v] of Object.entries(%s)) {
        const e = document.getElementById(id); e.value = v;
        e.dispatchEvent(new Event('input', { bubbles: true }));
      }
    """ % json.dumps(values))


def rows(app):
    return app.js("""
      return [...document.querySelectorAll('.history-list > .history-element-wrapper')].map((r) => ({
        status: r.querySelector('button').className,
        icon: new URL(r.querySelector('img').src).pathname,
        name: r.querySelector('.description h3').textContent,
        path: r.querySelector('.description p').textContent }));
    """)


def pick(app, path):
    """Answers the next open-file dialog with `path` and clicks "Add new file"."""
    app.queue_dialog(path)
    app.click(".button-file-path")
    app.event("dialog.open")


class PageTest(unittest.TestCase):
    def test_profile_then_encrypt_decrypt_wrong_password_cancel_and_restart(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            app.window()
            app.record_calls()

            with step("the form's checks answer with a message box and send nothing"):
                for values, text in (
                    ({"username": "   ", "password-first": "pw12", "password-second": "pw12"},
                     "You have to enter a username"),
                    # The match check comes before the length check.
                    ({"username": "ann", "password-first": "abc", "password-second": "abcd"},
                     "Passwords don't match"),
                ):
                    set_fields(app, values)
                    app.click(".create-user-button")
                    box = app.message_box()
                    self.assertEqual(app.alerts()[-1], text)
                    app.dismiss(box)
                self.assertEqual(app.calls("create_new_user"), [])
                self.assertEqual(app.js("return location.pathname;"), "/")

            with step("a right click opens no context menu"):
                shown = lambda: s.x("xdotool", "search", "--onlyvisible", "--name", "").split()
                before = shown()
                app.js("document.addEventListener('contextmenu', "
                       "(e) => { window.__menu = e.defaultPrevented; });")
                app.click("#username", button=3)
                self.assertTrue(app.js("await until(() => window.__menu !== undefined); "
                                       "await sleep(300); return window.__menu;"))
                self.assertEqual(shown(), before)

            with step("typed profile; Enter does nothing, the click creates it"):
                set_fields(app, {"username": "", "password-first": "", "password-second": ""})
                for field, text in (("#username", " ann "), ("#password-first", PASSWORD + " "),
                                    ("#password-second", " " + PASSWORD)):
                    app.type_into(field, text)
                app.key("Return")
                app.js("await sleep(300);")
                self.assertEqual(app.calls("create_new_user"), [])
                app.click(".create-user-button")
                app.js("await until(() => location.pathname === '/app', 60000);", timeout=70)
                sent = app.calls("create_new_user")
                self.assertEqual(len(sent), 1)
                # The name goes out as typed, the password trimmed; the keys in this order.
                self.assertEqual(list(sent[0]["args"].items()),
                                 [("username", " ann "), ("password", PASSWORD),
                                  ("overwrite", False)])
                app.js("await until(() => document.querySelector('.app'));")
                self.assertEqual(rows(app), [])
                self.assertTrue(os.path.isfile(os.path.join(s.key_folder, "private.key")))
                self.assertTrue(os.path.isfile(os.path.join(s.key_folder, "public.key")))

            plain = s.path("home", "report.pdf")
            brim = s.path("home", "report.brim")
            content = os.urandom(70_000) + b"\0end"
            with open(plain, "wb") as f:
                f.write(content)

            with step("a plain file becomes a green locked row and a .brim on disk"):
                pick(app, plain)
                app.js("await until(() => document.querySelector('.history-element-wrapper'));")
                self.assertEqual(rows(app), [{"status": "status locked", "icon": "/lock.svg",
                                              "name": "report.brim", "path": brim}])
                self.assertFalse(os.path.exists(plain))
                self.assertTrue(os.path.exists(brim))
                self.assertEqual(app.calls("tauri_encrypt_file")[0]["args"],
                                 {"filePath": plain, "overwrite": False})

            with step("Cancel closes the prompt and calls nothing"):
                pick(app, brim)
                app.js("await until(() => document.querySelector('.password-input-background'));")
                app.click(".password-input-wrapper .cancel")
                app.js("await until(() => !document.querySelector('.password-input-background'));")
                self.assertEqual(app.calls("tauri_decrypt_file"), [])
                self.assertEqual(len(rows(app)), 1)

            with step("a wrong password: the message box, the prompt closed, no row"):
                pick(app, brim)
                app.type_into("#password-input-filed", "not the password")
                app.click(".password-input-wrapper .submit")
                box = app.message_box()
                self.assertEqual(app.alerts()[-1], "Unable to decrypt")
                app.js("await until(() => !document.querySelector('.password-input-background'));")
                app.wait_stderr(r'^\[src\\main:53\] err = "Unable to decrypt the data"$')
                app.dismiss(box)
                self.assertEqual(len(rows(app)), 1)
                self.assertTrue(os.path.exists(brim))
                self.assertEqual(app.calls("tauri_decrypt_file")[-1]["args"],
                                 {"filePath": brim, "overwrite": False,
                                  "password": "not the password"})

            with step("the password gives a red unlocked row on top and the file back"):
                pick(app, brim)
                app.type_into("#password-input-filed", PASSWORD + " ")
                app.click(".password-input-wrapper .submit")
                app.js("await until(() => document.querySelectorAll('.history-element-wrapper')"
                       ".length === 2 && !document.querySelector('.password-input-background'));")
                self.assertEqual(rows(app)[0], {"status": "status unlocked",
                                                "icon": "/lock_open.svg", "name": "report.pdf",
                                                "path": plain})
                self.assertEqual(rows(app)[1]["status"], "status locked")
                with open(plain, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertFalse(os.path.exists(brim))
                self.assertEqual(app.calls("tauri_decrypt_file")[-1]["args"]["password"], PASSWORD)
                app.wait_stdout("^" + re.escape(brim + " successful decrypted") + "$")
                app.wait_stderr(r'^\[src\\brim_encrypt\\mod:66\] "Load key" = "Load key"$')
                # One box for the one wrong password, none for the rest.
                self.assertEqual(app.alerts(), ["You have to enter a username",
                                                "Passwords don't match", "Unable to decrypt"])

            app.close()
            self.assertEqual(app.wait_exit(), 0)

            with step("a restart goes straight to the main screen, its list empty"):
                again = s.launch()
                again.wait_loaded()
                again.js("await until(() => location.pathname === '/app' && "
                         "document.querySelector('.history-list'));")
                self.assertEqual(rows(again), [])
                again.close()
                self.assertEqual(again.wait_exit(), 0)


LOAD_KEY = '[src\\brim_encrypt\\mod:66] "Load key" = "Load key"'


class CommandsTest(unittest.TestCase):
    """The commands the page uses, called as the page calls them, and the lines they leave."""

    def test_answers_and_diagnostic_lines(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            plain, brim = s.path("home", "data.bin"), s.path("home", "data.brim")
            with open(plain, "wb") as f:
                f.write(b"\x00\x01 some bytes\n")
            missing = s.path("home", "missing.txt")
            user = {"username": "u", "password": PASSWORD, "overwrite": False}
            cases = [
                ("profile", "create_new_user", user, {"resolved": None}, []),
                ("profile again", "create_new_user", user, {"rejected": None},
                 ['[src\\main:65] err = "Unable to store the keys."']),
                ("no such file", "tauri_encrypt_file", {"filePath": missing, "overwrite": False},
                 {"rejected": None}, ['[src\\main:33] err = "No file found"']),
                ("encrypt", "tauri_encrypt_file", {"filePath": plain, "overwrite": False},
                 {"resolved": {"filename": "data.brim", "path": brim, "status": True}}, []),
                ("argument missing", "tauri_decrypt_file", {"filePath": brim, "overwrite": False},
                 {"rejected": "invalid args `password` for command `tauri_decrypt_file`: "
                              "command tauri_decrypt_file missing required key password"}, []),
                ("wrong password", "tauri_decrypt_file",
                 {"filePath": brim, "overwrite": False, "password": "wrong"}, {"rejected": None},
                 [LOAD_KEY, '[src\\main:53] err = "Unable to decrypt the data"']),
                ("decrypt", "tauri_decrypt_file",
                 {"filePath": brim, "overwrite": False, "password": PASSWORD},
                 {"resolved": {"filename": "data.bin", "path": plain, "status": False}},
                 [LOAD_KEY]),
            ]
            for name, cmd, args, answer, lines in cases:
                with self.subTest(name):
                    start = len(app.stderr_lines)
                    out_start = len(app.stdout_lines)
                    got = app.js(f"return await settle(invoke({json.dumps(cmd)}, "
                                 f"{json.dumps(args)}));")
                    # The success line shares the pipe with the answer, so it is read first.
                    success = app.stdout_lines[out_start:]
                    self.assertEqual(got, answer)
                    self.assertEqual(success, [brim + " successful decrypted"]
                                     if name == "decrypt" else [])
                    diag = lambda: [l for l in app.stderr_lines[start:] if l.startswith("[src")]
                    if lines:
                        harness.wait_for(lambda: len(diag()) >= len(lines), timeout=5,
                                         what=f"{len(lines)} lines on stderr")
                    else:
                        app.js("await sleep(100);")
                    self.assertEqual(diag(), lines)
            with open(plain, "rb") as f:
                self.assertEqual(f.read(), b"\x00\x01 some bytes\n")
            self.assertFalse(os.path.exists(brim))


if __name__ == "__main__":
    harness.main()
