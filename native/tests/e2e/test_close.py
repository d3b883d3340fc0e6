"""Closing the window while a file operation runs, driven with real clicks and the window
manager's close request: the operation stops, removes what it had written and keeps its input;
the process waits for it and exits with 0, without a crash. Once for an encryption of 64 MiB,
once for a decryption."""

import hashlib
import os
import sys
import time
import unittest

import harness
from test_page import PASSWORD, pick

MIB = 1024 * 1024
STOPPED = "Stopped because the program is closing"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def write_random(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))
    return digest(path)


def read_offset(pid, path):
    """The file offset of the program's descriptor open on `path`, or None while it has none."""
    fds, path = f"/proc/{pid}/fd", os.path.realpath(path)
    try:
        names = os.listdir(fds)
    except OSError:
        return None
    for fd in names:
        try:
            if os.readlink(os.path.join(fds, fd)) != path:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("pos:"))
        except (OSError, StopIteration):
            continue
    return None


def wait_until_running(app, path, timeout=240):
    """Returns once the program is well into its work on `path`: it has the file open and has
    read a megabyte of it, or half a second has passed since it opened it (should the reads
    leave the offset alone). Also returns when the input is gone: the operation finished."""
    opened = None
    def running():
        nonlocal opened
        if not os.path.exists(path):
            return True
        pos = read_offset(app.proc.pid, path)
        if pos is not None and opened is None:
            opened = time.monotonic()
        return opened is not None and (pos is not None and pos >= MIB or
                                       time.monotonic() - opened > 0.5)
    harness.wait_for(running, timeout, interval=0.005, what=f"the work on {path}")


class CloseTest(unittest.TestCase):
    def assert_stopped_or_finished(self, app, folder, given, given_digest, line, output):
        """The folder holds the untouched input and nothing else, with the stop reported; or,
        when the close came after the output had its final name, the finished output alone."""
        names = sorted(os.listdir(folder))
        if names == [os.path.basename(given)]:
            self.assertEqual(digest(given), given_digest)
            harness.wait_for(lambda: f'[src\\main:{line}] err = "{STOPPED}"' in app.stderr_lines,
                             5, what="the stopped line")
        else:
            print(f"note: {given} was finished before the close", file=sys.stderr)
            self.assertEqual(names, [os.path.basename(output)])

    def test_closing_the_window_stops_an_encryption_and_a_decryption(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            app.window()
            for field, text in (("#username", "ann"), ("#password-first", PASSWORD),
                                ("#password-second", PASSWORD)):
                app.type_into(field, text)
            app.click(".create-user-button")
            app.js("await until(() => document.querySelector('.app'), 60000);", timeout=70)

            # A .brim for the decryption, made by the program.
            sealed = s.path("home", "sealed")
            os.mkdir(sealed)
            film = os.path.join(sealed, "film.mkv")
            film_digest = write_random(film, 16 * MIB)
            film_brim = os.path.join(sealed, "film.brim")
            pick(app, film)
            app.js("await until(() => document.querySelector('.history-element-wrapper'), "
                   "240000);", timeout=250)
            self.assertEqual(os.listdir(sealed), ["film.brim"])

            with self.subTest("closed during an encryption"):
                work = s.path("home", "encrypt")
                os.mkdir(work)
                video = os.path.join(work, "video.mp4")
                video_digest = write_random(video, 64 * MIB)
                pick(app, video)
                wait_until_running(app, video)
                s.close_window(app.window())
                self.assertEqual(app.wait_exit(60), 0, app.stderr)
                self.assert_stopped_or_finished(app, work, video, video_digest, 33,
                                                os.path.join(work, "video.brim"))
                self.assertEqual(s.windows(visible=False), [])

            with self.subTest("closed during a decryption"):
                brim_digest = digest(film_brim)
                app = s.launch()
                app.wait_loaded()
                app.js("await until(() => document.querySelector('.app'));")
                pick(app, film_brim)
                app.type_into("#password-input-filed", PASSWORD)
                app.click(".password-input-wrapper .submit")
                wait_until_running(app, film_brim)
                s.close_window(app.window())
                self.assertEqual(app.wait_exit(60), 0, app.stderr)
                self.assert_stopped_or_finished(app, sealed, film_brim, brim_digest, 53, film)
                if os.path.exists(film):
                    self.assertEqual(digest(film), film_digest)
                self.assertEqual(s.windows(visible=False), [])


if __name__ == "__main__":
    harness.main()
