"""The command bridge and the served page, end to end in the real web view."""

import http.server
import os
import re
import threading
import time
import unittest

import harness


def write_private_key(session):
    os.makedirs(session.key_folder, mode=0o700, exist_ok=True)
    with open(os.path.join(session.key_folder, "private.key"), "w") as f:
        f.write("not checked: only its presence counts\n")


class CommandsTest(unittest.TestCase):
    def test_check_private_key_follows_the_key_file(self):
        for present, expected in ((False, {"rejected": None}), (True, {"resolved": None})):
            with self.subTest(private_key=present), harness.Session() as s:
                if present:
                    write_private_key(s)
                app = s.launch()
                app.wait_loaded()
                self.assertEqual(
                    app.js("return await settle(invoke('check_private_key', {}));"), expected)
                # The page itself acts on the answer: with a profile it moves to its main screen.
                where = app.js("await sleep(200); return location.pathname;")
                self.assertEqual(where, "/app" if present else "/")

    def test_rejections(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            cases = [
                ("unknown command", "invoke('no_such_command', {})",
                 {"rejected": "command no_such_command not found"}),
                ("a bad argument reaches the dispatcher",
                 "invoke('create_new_user', { password: 1 })",
                 {"rejected": "invalid args `username` for command `create_new_user`: "
                              "command create_new_user missing required key username"}),
                ("refused window operation", "invoke('shell|window.set_title', { title: 'x' })",
                 {"rejected": "shell interface window.set_title is not permitted"}),
                ("refused notification", "invoke('shell|notification.notify', {})",
                 {"rejected": "shell interface notification.notify is not permitted"}),
            ]
            for name, call, expected in cases:
                with self.subTest(name):
                    self.assertEqual(app.js(f"return await settle({call});"), expected)
            # An address outside the open scope is refused before anything is launched.
            refused = app.js("return await settle(invoke('shell|opener.open', "
                             "{ url: 'file:///etc/hostname' }));")
            self.assertIn("not allowed", refused["rejected"])

    def test_a_message_nested_too_deep_is_refused_and_the_program_lives_on(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            # About 200 KB: filePath 100,000 arrays deep, sent as the page's own call text.
            got = app.js("""
              const n = 100000;
              const text = '{"cmd":"tauri_encrypt_file","args":{"filePath":' + '['.repeat(n) +
                           ']'.repeat(n) + ',"overwrite":false}}';
              const raw = await window.webkit.messageHandlers.brimsafe.postMessage(text);
              return JSON.parse(raw);
            """)
            self.assertEqual(got, {"ok": False, "value": "a bridge message may nest at most 64 "
                                                         "levels of arrays and objects"})
            self.assertEqual(app.js("return await settle(invoke('nothing', {}));"),
                             {"rejected": "command nothing not found"})
            self.assertIsNone(app.proc.poll())

    def test_permitted_interfaces_answer(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            got = app.js("""
              const q = (n, a = {}) => invoke('shell|' + n, a);
              return { name: await q('app.name'), version: await q('app.version'),
                       title: await q('window.title'), size: await q('window.inner_size'),
                       resizable: await q('window.is_resizable'), scale: await q('window.scale_factor') };
            """)
            self.assertEqual(got, {"name": "brimsafe", "version": "0.0.1", "title": "Brimsafe Alpha",
                                   "size": {"width": 500, "height": 600}, "resizable": False,
                                   "scale": 1})
            # Page events make the round trip through the shell.
            echoed = app.js("""
              const id = await invoke('shell|event.listen', { event: 'ping' });
              const got = new Promise((r) => window.addEventListener('brimsafe:event',
                (e) => { if (e.detail.id === id) r(e.detail.payload); }, { once: true }));
              await invoke('shell|event.emit', { event: 'ping', payload: { n: 7 } });
              return await got;
            """)
            self.assertEqual(echoed, {"n": 7})

    def test_open_dialog_answers_scripted_paths_and_the_page_asks_with_no_options(self):
        with harness.Session() as s:
            write_private_key(s)
            app = s.launch()
            app.wait_loaded()
            app.queue_dialog("/tmp/chosen.txt", None)
            self.assertEqual(app.js("return await invoke('shell|dialog.open', { options: {} });"),
                             "/tmp/chosen.txt")
            self.assertEqual(app.event("dialog.open")["options"], {})
            # The page's own "Add new file" button uses the same dialog, with empty options.
            app.js("await until(() => document.querySelector('.button-file-path'));"
                   "document.querySelector('.button-file-path').click();")
            self.assertEqual(app.event("dialog.open")["options"], {})

    def test_the_real_file_chooser_answers_a_typed_path_and_null_on_cancel(self):
        with harness.Session() as s:
            picked = s.path("home", "picked.txt")
            open(picked, "w").close()
            app = s.launch()
            app.wait_loaded()
            main = app.window()
            for name, keys, expected in (("typed path", [picked], picked), ("cancel", [], None)):
                with self.subTest(name):
                    app.js("window.__answer = invoke('shell|dialog.open', { options: {} });")
                    chooser = harness.wait_for(
                        lambda: [w for w in s.x("xdotool", "search", "--onlyvisible", "--name",
                                                 ".").split() if int(w) != main],
                        what="the file chooser")[0]
                    s.x("xdotool", "windowfocus", "--sync", chooser)
                    if keys:
                        # Typed in one go, as fast as keys come: the "/" that opens the
                        # location entry and the rest of the path must all land in it.
                        s.x("xdotool", "type", "--delay", "5", keys[0])
                        time.sleep(0.3)
                        s.x("xdotool", "key", "Return")
                    else:
                        s.x("xdotool", "key", "Escape")
                    self.assertEqual(app.js("return await window.__answer;"), expected)
            # Closing the chooser both ways leaves the toolkit with nothing to complain about.
            app.js("await sleep(500);")
            self.assertEqual([l for l in app.stderr_lines if "CRITICAL" in l or "WARNING" in l],
                             [])

    def test_alert_shows_a_native_box_and_returns_at_once(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            harness.wait_for(lambda: len(s.windows()) == 1, what="the main window")
            took = app.js("const t = performance.now(); alert('hello'); return performance.now() - t;")
            self.assertLess(took, 500)
            # The box carries the window's title: now two windows have it.
            harness.wait_for(lambda: len(s.windows()) == 2, what="the message box")


class AssetsTest(unittest.TestCase):
    def test_served_assets_types_fallback_and_no_policy_header(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            got = app.js("""
              const get = async (p) => { const r = await fetch(p);
                return { status: r.status, type: r.headers.get('content-type'),
                         csp: r.headers.get('content-security-policy'), text: await r.text() }; };
              return { root: await get('/'), index: await get('/index.html'), app: await get('/app'),
                       lock: await get('/lock.svg') };
            """)
            self.assertEqual(got["index"]["type"], "text/html")
            self.assertIn('<div id="root">', got["index"]["text"])
            self.assertEqual(got["root"]["text"], got["index"]["text"])
            self.assertEqual(got["app"]["text"], got["index"]["text"])
            app.wait_stderr(r"asset not found: /app$")
            self.assertNotIn("asset not found: /index.html", app.stderr)
            self.assertEqual(got["lock"]["type"], "image/svg+xml")
            self.assertTrue(got["lock"]["text"].lstrip().startswith("<svg"))
            self.assertTrue(got["lock"]["text"].rstrip().endswith("</svg>"))
            for name, answer in got.items():
                with self.subTest(name):
                    self.assertEqual(answer["status"], 200)
                    self.assertIsNone(answer["csp"])

    def test_a_reload_on_the_main_screen_gets_the_page_shell(self):
        with harness.Session() as s:
            write_private_key(s)
            app = s.launch()
            app.wait_loaded()
            app.js("await until(() => location.pathname === '/app'); location.reload();")
            app.wait_loaded()
            app.wait_stderr(r"asset not found: /app$")
            self.assertEqual(app.js("await until(() => document.querySelector('.app')); "
                                    "return location.pathname;"), "/app")


class NavigationTest(unittest.TestCase):
    def test_the_page_never_leaves_its_origin(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            # WebKit itself refuses file addresses to a page of another scheme; the rest reach
            # the shell's lock, which reports them.
            attempts = [
                ("file", "location.href = 'file:///etc/hostname';", None),
                ("script", "location.href = 'https://example.com/';", "https://example.com/"),
                ("link", "const a = document.createElement('a'); a.href = 'https://example.org/';"
                         "document.body.append(a); a.click();", "https://example.org/"),
                ("data", "location.href = 'data:text/html,x';", "data:text/html,x"),
            ]
            for name, script, reported in attempts:
                with self.subTest(name):
                    app.js(script)
                    if reported:
                        app.wait_stderr("navigation refused: " + reported)
                    self.assertEqual(app.js("await sleep(300); return location.href;"),
                                     "brimsafe://localhost/")
            self.assertIsNone(app.js("return window.open('https://example.com/');"))
            # The bridge still answers the page after the refused attempts.
            self.assertEqual(app.js("return await settle(invoke('nothing', {}));"),
                             {"rejected": "command nothing not found"})

    def test_the_page_loads_nothing_from_outside_its_origin(self):
        hits = []

        class Counter(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"window.__foreign = true;"
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", "text/javascript")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Counter)
        server.timeout = 5
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}"
        try:
            with harness.Session() as s:
                app = s.launch()
                app.wait_loaded()
                got = app.js(f"""
                  const base = {base!r};
                  const out = {{}};
                  try {{ out.fetch = await (await fetch(base + '/fetch')).text(); }}
                  catch (e) {{ out.fetch = 'failed'; }}
                  out.xhr = await new Promise((r) => {{ const x = new XMLHttpRequest();
                    x.onload = () => r(x.responseText); x.onerror = () => r('failed');
                    x.open('GET', base + '/xhr'); x.send(); }});
                  out.img = await new Promise((r) => {{ const i = new Image();
                    i.onload = () => r('loaded'); i.onerror = () => r('failed');
                    i.src = base + '/img'; document.body.append(i); }});
                  out.script = await new Promise((r) => {{ const e = document.createElement('script');
                    e.onload = () => r('loaded'); e.onerror = () => r('failed');
                    e.src = base + '/script.js'; document.head.append(e); }});
                  out.beacon = navigator.sendBeacon(base + '/beacon', 'x');
                  out.websocket = await new Promise((r) => {{
                    const w = new WebSocket(base.replace('http', 'ws') + '/ws');
                    w.onopen = () => r('open'); w.onerror = () => r('failed'); }});
                  out.foreign = window.__foreign === true;
                  // The page's own assets and commands are untouched.
                  out.own = (await (await fetch('/lock.svg')).text()).trim().slice(0, 4);
                  out.command = await settle(invoke('check_private_key', {{}}));
                  return out;
                """)
                self.assertEqual(got, {"fetch": "failed", "xhr": "failed", "img": "failed",
                                       "script": "failed", "beacon": False, "websocket": "failed",
                                       "foreign": False, "own": "<svg",
                                       "command": {"rejected": None}})
                for path in ("/fetch", "/xhr", "/img", "/script.js", "/beacon"):
                    with self.subTest(path):
                        app.wait_stderr("^request refused: " + re.escape(base + path) + "$")
                app.wait_stderr("^request refused: " + re.escape(base.replace("http", "ws")) + "/ws$")
                self.assertTrue(app.js("return document.querySelector('#root').children.length > 0;"))
                # Anything still on its way would have arrived by now.
                app.js("await sleep(500);")
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(hits, [])

    def test_refused_loads_are_whole_lines_among_the_lines_of_commands(self):
        # Noted on the UI thread while wrong-password decryptions write their lines from the
        # workers; an address longer than a stdio buffer goes out in pieces unless it is
        # written whole under the same lock.
        url = "https://example.org/" + "a" * 50_000
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            app.create_profile("pw-lines")
            plain = s.path("home", "f.txt")
            with open(plain, "wb") as f:
                f.write(b"x")
            self.assertIn("resolved", app.js("return await settle(invoke('tauri_encrypt_file', "
                                             "{ filePath: %r, overwrite: false }));" % plain))
            notes = app.js("""
              const h = window.webkit.messageHandlers.brimsafe;
              const note = JSON.stringify({ cmd: 'shell|request.refused', args: { url: %r } });
              let done = false;
              const work = Promise.all(Array.from({ length: 16 }, () => settle(invoke(
                'tauri_decrypt_file', { filePath: %r, overwrite: false, password: 'wrong' }))))
                .then(() => { done = true; });
              let notes = 0;
              while (!done) { h.postMessage(note); notes++; await sleep(1); }
              await work;
              return notes;
            """ % (url, s.path("home", "f.brim")), timeout=120)
            harness.wait_for(lambda: app.stderr.count("request refused: ") == notes
                             and app.stderr.count("Unable to decrypt") == 16, timeout=60,
                             what="every line")
            whole = {"request refused: " + url,
                     r'[src\brim_encrypt\mod:66] "Load key" = "Load key"',
                     r'[src\main:53] err = "Unable to decrypt the data"'}
            mixed = [l for l in app.stderr_lines if l not in whole]
            self.assertEqual(mixed, [], f"{len(mixed)} mixed lines, e.g. "
                             f"{mixed[0][:60] + '...' + mixed[0][-80:] if mixed else ''}")

    def test_closing_through_the_shell_ends_with_0(self):
        with harness.Session() as s:
            app = s.launch()
            app.wait_loaded()
            app.close()
            self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    harness.main()
