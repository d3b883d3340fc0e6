"""The program started with standard output and standard error closed: the numbers 1 and 2
must go to no file that it opens later, so overlapping encryptions and decryptions, which
write diagnostic lines, still give files that decrypt, and the window keeps answering. A
crash can leave no core file either."""

import json
import os
import unittest

import harness

PASSWORD = "pw-closed-streams"


def run_all(app, calls):
    """Starts every (command, args) at once from the page and waits for all the answers."""
    return app.js("""
      const calls = %s;
      return await Promise.all(calls.map(([cmd, args]) => settle(invoke(cmd, args))));
    """ % json.dumps(calls), timeout=240)


class ClosedStreamsTest(unittest.TestCase):
    def test_files_decrypt_and_the_window_answers_with_1_and_2_closed(self):
        with harness.Session() as s:
            app = s.launch(closed_streams=True)
            app.wait_loaded()
            pid = app.proc.pid

            # The closed numbers hold /dev/null, and the core file limit is 0.
            for fd in (1, 2):
                self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
            with open(f"/proc/{pid}/limits") as f:
                core = next(l for l in f if l.startswith("Max core file size"))
            self.assertEqual(core.split()[4:6], ["0", "0"], core)

            app.create_profile(PASSWORD)

            home = s.path("home")
            contents = {}
            for k in range(6):
                contents[os.path.join(home, f"f{k}.dat")] = os.urandom(1_500_000 + k)
            for path, data in contents.items():
                with open(path, "wb") as f:
                    f.write(data)
            brim = lambda p: os.path.splitext(p)[0] + ".brim"

            # A file that stays encrypted: wrong-password decryptions of it write the
            # "Load key" line and an error line each.
            decoy = os.path.join(home, "decoy.txt")
            with open(decoy, "wb") as f:
                f.write(b"decoy")
            self.assertIn("resolved", run_all(app, [["tauri_encrypt_file",
                                                     {"filePath": decoy, "overwrite": False}]])[0])
            noisy = [["tauri_decrypt_file", {"filePath": brim(decoy), "overwrite": False,
                                             "password": "wrong"}]] * 4
            noisy += [["tauri_encrypt_file", {"filePath": os.path.join(home, f"none{k}"),
                                              "overwrite": False}] for k in range(4)]

            # Encryptions among failing calls, then decryptions (whose success lines go to
            # standard output) among failing calls.
            answers = run_all(app, [["tauri_encrypt_file", {"filePath": p, "overwrite": False}]
                                    for p in contents] + noisy)
            for answer in answers[:len(contents)]:
                self.assertIn("resolved", answer)
            answers = run_all(app, [["tauri_decrypt_file", {"filePath": brim(p), "overwrite": False,
                                                            "password": PASSWORD}]
                                    for p in contents] + noisy)
            for path, answer in zip(contents, answers):
                self.assertIn("resolved", answer, path)
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == contents[path], f"{path} differs after the round trip")
            self.assertTrue(all("rejected" in a for a in answers[len(contents):]))

            # The window still answers real input: a click on "Add new file" encrypts one more.
            last = os.path.join(home, "last.txt")
            with open(last, "wb") as f:
                f.write(b"last")
            before = app.js("return document.querySelectorAll('.history-element-wrapper').length;")
            app.queue_dialog(last)
            app.click(".button-file-path")
            app.js("await until(() => document.querySelectorAll('.history-element-wrapper')"
                   ".length === %d);" % (before + 1))
            self.assertTrue(os.path.exists(brim(last)))
            app.close()
            self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    harness.main()
