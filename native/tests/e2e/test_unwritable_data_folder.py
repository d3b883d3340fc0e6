"""A data folder that takes no writes (a read-only home, a full disk) must not keep the user
from their files: the window opens, a file decrypts and another encrypts, and the page still
loads nothing from outside its origin. Only when the block of such loads cannot be built
anywhere does the start stop. Each run gets its mounts in a mount namespace of its own, so
they vanish with the program."""

import http.server
import json
import os
import re
import subprocess
import tempfile
import threading
import unittest

import harness

PASSWORD = "pw-unwritable"

# Puts the mounts of $BRIM_DATA_MOUNT in place, checks that the data folder now refuses a
# write, then becomes the program.
MOUNT_SCRIPT = r"""
set -e
d=$XDG_DATA_HOME
full() {
  mount -t tmpfs -o size=64k,mode=0700 tmpfs "$1"
  dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null || true
}
read_only() { mount --bind "$1" "$1"; mount -o remount,bind,ro "$1"; }
case $BRIM_DATA_MOUNT in
  read-only) read_only "$d" ;;
  full) full "$d" ;;
  nowhere) full "$d"; read_only "$XDG_RUNTIME_DIR"; read_only "$TMPDIR" ;;
esac
if printf x >"$d/probe" 2>/dev/null; then echo "the data folder still takes writes" >&2; exit 97; fi
rm -f "$d/probe" 2>/dev/null || true
exec "$@"
"""


def namespace_command():
    """The unshare call that can mount here (root, or a user namespace), or None and why."""
    why = ""
    for cmd in (["unshare", "-m", "--propagation", "private"],
                ["unshare", "-r", "-m", "--propagation", "private"]):
        probe = tempfile.mkdtemp(prefix="brim-mount-")
        try:
            out = subprocess.run(cmd + ["sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0"', probe],
                                 capture_output=True, text=True, timeout=20)
            if out.returncode == 0:
                return cmd, ""
            why = out.stderr.strip()
        except (OSError, subprocess.TimeoutExpired) as e:
            why = str(e)
        finally:
            os.rmdir(probe)
    return None, why


class RefusedLoads:
    """A local web server that counts every request that reaches it."""

    def __enter__(self):
        hits = self.hits = []

        class Counter(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Counter)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def pick(app, path):
    app.queue_dialog(path)
    app.click(".button-file-path")
    app.event("dialog.open")


def rows(app):
    return app.js("return document.querySelectorAll('.history-element-wrapper').length;")


class UnwritableDataFolderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unshare, why = namespace_command()
        if not cls.unshare:
            raise unittest.SkipTest("cannot mount in a private mount namespace here "
                                    "(needs root or user namespaces): " + why)

    def launch(self, s, mode):
        script = s.path("mount.sh")
        with open(script, "w") as f:
            f.write(MOUNT_SCRIPT)
        wrapper = s.path(f"in-namespace-{mode}")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s /bin/sh %s %s\n" % (
                " ".join(self.unshare), script, harness.E2E_PROGRAM))
        os.chmod(wrapper, 0o755)
        app = harness.App(wrapper, s.env(BRIM_DATA_MOUNT=mode, TMPDIR=s.path("tmp")), s)
        s.apps.append(app)
        return app

    def private_folders_left(self, s):
        return [n for d in ("runtime", "tmp") for n in os.listdir(s.path(d))
                if n.startswith("brimsafe")]

    def test_the_window_opens_and_files_decrypt_with_a_read_only_or_full_data_folder(self):
        with harness.Session() as s, RefusedLoads() as web:
            os.makedirs(s.path("tmp"), mode=0o700)
            home = s.path("home")
            plains = {mode: os.path.join(home, f"{mode}.txt") for mode in ("read-only", "full")}
            contents = {mode: os.urandom(40_000) + mode.encode() for mode in plains}
            brim = lambda p: os.path.splitext(p)[0] + ".brim"

            # A first run as usual: the profile, two encrypted files, the web view's own data.
            app = s.launch()
            app.wait_loaded()
            app.create_profile(PASSWORD)
            for mode, plain in plains.items():
                with open(plain, "wb") as f:
                    f.write(contents[mode])
                self.assertIn("resolved", app.js(
                    "return await settle(invoke('tauri_encrypt_file', %s));"
                    % json.dumps({"filePath": plain, "overwrite": False})))
            app.close()
            self.assertEqual(app.wait_exit(), 0)
            self.assertTrue(os.listdir(s.path("data", "brimsafe")))

            # read-only: the folder of the first run, as it was; full: a fresh, full one.
            for mode, plain in plains.items():
                with self.subTest(mode):
                    app = self.launch(s, mode)
                    app.wait_loaded()
                    app.window()
                    app.js("await until(() => document.querySelector('.app'));")
                    self.assertEqual(self.private_folders_left(s), [])

                    # The block is as strict as ever.
                    got = app.js(f"""
                      try {{ await fetch({web.base!r} + '/{mode}'); return 'loaded'; }}
                      catch (e) {{ return 'failed'; }}""")
                    self.assertEqual(got, "failed")
                    app.wait_stderr("^request refused: " + re.escape(f"{web.base}/{mode}") + "$")

                    # Decryption through the page, then an encryption.
                    pick(app, brim(plain))
                    app.type_into("#password-input-filed", PASSWORD)
                    app.click(".password-input-wrapper .submit")
                    app.js("await until(() => document.querySelectorAll("
                           "'.history-element-wrapper').length === 1);")
                    with open(plain, "rb") as f:
                        self.assertTrue(f.read() == contents[mode], "the decrypted file differs")
                    self.assertFalse(os.path.exists(brim(plain)))
                    pick(app, plain)
                    app.js("await until(() => document.querySelectorAll("
                           "'.history-element-wrapper').length === 2);")
                    self.assertTrue(os.path.exists(brim(plain)))

                    app.close()
                    self.assertEqual(app.wait_exit(), 0)
                    self.assertNotIn("fatal error", app.stderr)
            self.assertEqual(web.hits, [])

    def test_the_start_stops_when_the_block_can_be_built_nowhere(self):
        with harness.Session() as s:
            os.makedirs(s.path("tmp"), mode=0o700)
            app = self.launch(s, "nowhere")
            self.assertEqual(app.wait_exit(), 101, app.stderr)
            harness.wait_for(lambda: "ShellError" in app.stderr, what="the report")
            self.assertEqual(app.stderr_lines[-1],
                             r'fatal error at src\main:96: error while running application: '
                             'ShellError { kind: "request lock", '
                             'message: "Unspecified error during compile." }')
            self.assertEqual(s.windows(visible=False), [])
            self.assertEqual(self.private_folders_left(s), [])


if __name__ == "__main__":
    harness.main()
