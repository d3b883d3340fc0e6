"""End-to-end harness: runs the real program under its own Xvfb display.

    with Session() as s:                 # a fresh Xvfb and temporary HOME/XDG folders
        app = s.launch()                 # brimsafe_e2e (test seams) or s.launch(shipping=True)
        app.wait_loaded()
        value = app.js("return await invoke('check_private_key', {});")
        win = app.window()               # X window id, found by its title
        s.screenshot(win, "shot.png")

See README.md for the protocol and for how to write a test.
"""

import ctypes
import ctypes.util
import json
import os
import random
import queue
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

PROGRAM = os.environ.get("BRIM_PROGRAM", "brimsafe")
E2E_PROGRAM = os.environ.get("BRIM_E2E_PROGRAM", "brimsafe_e2e")
TITLE = "Brimsafe Alpha"
MARK = "@@e2e "


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


class Session:
    """One Xvfb display and one set of temporary user folders, for one or more launches."""

    def __init__(self, width=1280, height=1024):
        self.size = (width, height)
        self.root = None
        self.xvfb = None
        self.display = None
        self.apps = []

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="brim-e2e-")
        for sub in ("home", "config", "data", "cache", "runtime"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700)
        # A server that does not come up (its number taken meanwhile) is replaced.
        for attempt in range(8):
            if self._start_xvfb():
                return self
            time.sleep(0.2 * (attempt + 1))
        raise RuntimeError("Xvfb did not start: " + self._xvfb_log())

    def _xvfb_log(self):
        try:
            with open(self.path("xvfb.log")) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def _start_xvfb(self):
        # A display number of our own choosing: servers started side by side by parallel
        # tests then never scan for the same free number.
        number = random.SystemRandom().randint(200, 30000)
        if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
            return False
        log = open(self.path("xvfb.log"), "a")
        self.xvfb = subprocess.Popen(
            ["Xvfb", f":{number}", "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            stdout=log, stderr=log)
        log.close()
        self.display = f":{number}"
        if self._display_answers():
            return True
        self.xvfb.kill()
        self.xvfb.wait()
        return False

    def _display_answers(self):
        try:
            return wait_for(lambda: self.xvfb.poll() is None and subprocess.run(
                ["xdpyinfo", "-display", self.display], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0, timeout=10, interval=0.1, what="Xvfb")
        except TimeoutError:
            return False

    def __exit__(self, *exc):
        for app in self.apps:
            app.kill()
        if self.xvfb:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
        if self.root and not os.environ.get("BRIM_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def key_folder(self):
        return self.path("config", "brimsafe")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        env.update(
            DISPLAY=self.display, HOME=self.path("home"),
            XDG_CONFIG_HOME=self.path("config"), XDG_DATA_HOME=self.path("data"),
            XDG_CACHE_HOME=self.path("cache"), XDG_RUNTIME_DIR=self.path("runtime"),
            GDK_BACKEND="x11", NO_AT_BRIDGE="1", GTK_A11Y="none",
            # No session bus: keeps the toolkit from looking for portals and accessibility.
            DBUS_SESSION_BUS_ADDRESS="disabled:", GSETTINGS_BACKEND="memory",
            WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1")
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def launch(self, shipping=False, closed_streams=False, **env):
        """Starts the program; shipping=True runs the real brimsafe without test seams;
        closed_streams=True starts brimsafe_e2e with descriptors 1 and 2 closed."""
        app = App(PROGRAM if shipping else E2E_PROGRAM, self.env(**env), self, closed_streams)
        self.apps.append(app)
        return app

    # --- X helpers -------------------------------------------------------------------------

    def x(self, *args, check=True):
        out = subprocess.run(list(args), env=self.env(), capture_output=True, text=True,
                             timeout=30)
        if check and out.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {out.stderr.strip()}")
        return out.stdout

    def windows(self, title=TITLE, visible=True):
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible else [])
        out = self.x(*args, "--name", "^" + re.escape(title) + "$", check=False)
        return [int(w) for w in out.split()]

    def geometry(self, window):
        out = self.x("xdotool", "getwindowgeometry", "--shell", str(window))
        vals = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(vals["WIDTH"]), int(vals["HEIGHT"])

    def title(self, window):
        return self.x("xdotool", "getwindowname", str(window)).rstrip("\n")

    def size_hints(self, window):
        """The (min, max) sizes the window asks the window manager for, or None."""
        out = self.x("xprop", "-id", str(window), "WM_NORMAL_HINTS")
        def find(label):
            m = re.search(label + r" size: (\d+) by (\d+)", out)
            return (int(m.group(1)), int(m.group(2))) if m else None
        return find("minimum"), find("maximum")

    def screenshot(self, window, path):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        self.x("import", "-window", str(window), path)
        return path

    def colours(self, path):
        return int(self.x("identify", "-format", "%k", path))

    def close_window(self, window):
        """Asks the window to close as a window manager's close button does."""
        send_delete_window(self.display, window)


class App:
    """One running program: its protocol channel, its streams and its exit."""

    def __init__(self, program, env, session, closed_streams=False):
        self.session = session
        if closed_streams:
            # The driver answers on a pipe of its own; the program's streams stay closed, so
            # stdout_lines and stderr_lines stay empty.
            read_end, write_end = os.pipe()
            env = dict(env, BRIM_E2E_REPLY_FD=str(write_end))
            self.proc = subprocess.Popen(["/bin/sh", "-c", 'exec "$0" >&- 2>&-', program],
                                         env=env, stdin=subprocess.PIPE, pass_fds=(write_end,),
                                         text=True, bufsize=1)
            os.close(write_end)
            self.channel = os.fdopen(read_end)
        else:
            self.proc = subprocess.Popen([program], env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, bufsize=1)
            self.channel = self.proc.stdout
        self.stdout_lines, self.stderr_lines = [], []
        self.replies, self.events = {}, queue.Queue()
        self.lock = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._read_stdout, daemon=True).start()
        if self.proc.stderr:
            threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for line in self.channel:
            line = line.rstrip("\n")
            if line.startswith(MARK):
                msg = json.loads(line[len(MARK):])
                with self.lock:
                    if "id" in msg and "event" not in msg:
                        self.replies[msg["id"]] = msg
                    else:
                        self.events.put(msg)
                    self.lock.notify_all()
            else:
                with self.lock:
                    self.stdout_lines.append(line)
                    self.lock.notify_all()

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self.lock:
                self.stderr_lines.append(line.rstrip("\n"))
                self.lock.notify_all()

    @property
    def stderr(self):
        with self.lock:
            return "\n".join(self.stderr_lines)

    @property
    def stdout(self):
        with self.lock:
            return "\n".join(self.stdout_lines)

    def wait_stdout(self, pattern, timeout=10):
        rx = re.compile(pattern)
        with self.lock:
            ok = self.lock.wait_for(lambda: any(rx.search(l) for l in self.stdout_lines), timeout)
        if not ok:
            raise TimeoutError(f"no stdout line matching {pattern!r}; stdout:\n{self.stdout}")

    def wait_stderr(self, pattern, timeout=10):
        rx = re.compile(pattern)
        with self.lock:
            ok = self.lock.wait_for(lambda: any(rx.search(l) for l in self.stderr_lines), timeout)
        if not ok:
            raise TimeoutError(f"no stderr line matching {pattern!r}; stderr:\n{self.stderr}")

    def _send(self, request, timeout):
        if self.proc.poll() is not None:
            raise RuntimeError(f"program ended with {self.proc.returncode}; stderr:\n{self.stderr}")
        with self.lock:
            rid = self.next_id
            self.next_id += 1
        request["id"] = rid
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        with self.lock:
            ok = self.lock.wait_for(lambda: rid in self.replies or self.proc.poll() is not None,
                                    timeout)
            reply = self.replies.pop(rid, None)
        if reply is None:
            raise TimeoutError(f"no answer to {request}; stderr:\n{self.stderr}" if ok else
                               f"timed out on {request}; stderr:\n{self.stderr}")
        return reply

    def event(self, name, timeout=30):
        """The next protocol event called `name` (earlier ones of other names are dropped)."""
        end = time.monotonic() + timeout
        while True:
            try:
                msg = self.events.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"no {name} event (display {self.session.display}, Xvfb "
                                   f"{self.session.xvfb.poll()}); stderr:\n{self.stderr}")
            if msg.get("event") == name:
                return msg

    def wait_loaded(self, timeout=30):
        """Waits for the page load and for the page to have rendered into its root."""
        self.event("load-finished", timeout)
        self.js("await until(() => document.querySelector('#root')?.children.length > 0);")

    def js(self, body, timeout=30):
        """Runs `body` as an async function in the page and returns its JSON value.

        The body may use invoke(cmd, args), settle(promise) -> {resolved}|{rejected},
        sleep(ms) and until(fn, ms)."""
        reply = self._send({"js": body}, timeout)
        if not reply["ok"]:
            raise AssertionError(f"script failed: {reply.get('error')}")
        return reply["value"]

    def queue_dialog(self, *answers):
        """Scripted answers for the next open-file dialogs: a path, a list, or None (cancel)."""
        self._send({"dialog": list(answers)}, 10)

    def close(self):
        self._send({"close": True}, 10)

    def create_profile(self, password, username="ann"):
        """Fills the profile form at once, clicks "Create user" and waits for the main screen."""
        self.js("""
          const set = (id, v) => { const e = document.getElementById(id); e.value = v;
                                   e.dispatchEvent(new Event('input', { bubbles: true })); };
          set('username', %s); set('password-first', %s); set('password-second', %s);
          document.querySelector('.create-user-button').click();
          await until(() => location.pathname === '/app', 60000);
        """ % (json.dumps(username), json.dumps(password), json.dumps(password)), timeout=70)

    # --- the page through the user's own means -------------------------------------------

    def record_calls(self):
        """From now on, keeps every message the page sends to the shell (commands, dialogs,
        alerts) in order; read them with calls()."""
        self.js("""
          const h = window.webkit.messageHandlers.brimsafe;
          if (!window.__calls) {
            window.__calls = [];
            const post = h.postMessage.bind(h);
            h.postMessage = (m) => { window.__calls.push(String(m)); return post(m); };
          }
        """)

    def calls(self, cmd=None):
        """The recorded messages as {"cmd", "args"} (keys in the page's order), all of them
        or those of one command."""
        # Kept as the page's own text: the driver's JSON does not keep the order of keys.
        got = [json.loads(text) for text in self.js("return window.__calls;")]
        return [c for c in got if cmd is None or c["cmd"] == cmd]

    def alerts(self):
        """The texts the page has asked the native message box to show, in order."""
        return [c["args"]["message"] for c in self.calls("shell|dialog.message")]

    def click(self, selector, button=1):
        """A real pointer click (X input) at the centre of the element `selector`."""
        x, y = self.js(f"""
          const e = await until(() => document.querySelector({json.dumps(selector)}));
          const r = e.getBoundingClientRect();
          return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
        """)
        self.session.x("xdotool", "mousemove", "--window", str(self.window()), str(x), str(y),
                       "click", str(button))

    def type(self, text):
        """Real key presses into whatever has the keyboard focus."""
        self.session.x("xdotool", "type", "--delay", "5", text)

    def type_into(self, selector, text, timeout=10):
        """Clicks the empty field `selector`, types `text` and waits until the page has taken
        every key (the web view handles key presses after xdotool has sent them)."""
        self.click(selector)
        self.type(text)
        sel, want = json.dumps(selector), json.dumps(text)
        try:
            self.js(f"await until(() => document.querySelector({sel}).value === {want}, "
                    f"{int(timeout * 1000)});", timeout + 5)
        except AssertionError:
            got = self.js(f"return document.querySelector({sel}).value;")
            raise AssertionError(f"{selector} holds {got!r} after typing {text!r}") from None

    def key(self, name):
        self.session.x("xdotool", "key", name)

    def message_box(self, timeout=20):
        """Waits for a native message box (a second window with the program's title)."""
        main = self.window()
        return wait_for(lambda: next((w for w in self.session.windows() if w != main), None),
                        timeout, what="a native message box")

    def dismiss(self, box):
        """Closes a message box as its close button does and waits until it is gone."""
        self.session.close_window(box)
        wait_for(lambda: box not in self.session.windows(), what="the message box to close")

    def window(self, timeout=30):
        # The first window with the title is the main one; message boxes carry the same title
        # later, so the answer is kept.
        if getattr(self, "_window", None):
            return self._window
        def find():
            if self.proc.poll() is not None:
                raise RuntimeError(f"program ended with {self.proc.returncode}:\n{self.stderr}")
            wins = self.session.windows()
            return wins[0] if wins else None
        self._window = wait_for(find, timeout, what="the window")
        return self._window

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"program still running; stderr:\n{self.stderr}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)


def send_delete_window(display, window):
    """Sends WM_DELETE_WINDOW, the window manager's close request, to `window`."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display)
    try:
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def main():
    unittest.main(verbosity=2)
