// The end-to-end driver, linked only into the test program brimsafe_e2e. It reads one JSON
// request per line on standard input and answers on standard output with lines that start
// with "@@e2e ", so they stand apart from the program's own diagnostic lines:
//   {"id": 1, "js": "<body of an async function>"}  -> {"id": 1, "ok": true, "value": ...}
//   {"id": 2, "dialog": [answer, ...]}               queue answers for the open-file dialog
//   {"id": 3, "close": true}                         close the window as its close button does
// The answers go to the descriptor that BRIM_E2E_REPLY_FD names instead, when it is set.
// It also reports {"event": "load-finished", "uri": ...} for every page load and
// {"event": "dialog.open", "options": ...} for every open-file dialog the page asks for.

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include "shell/gtk/test_hooks.hpp"

namespace shell::test_hooks {

namespace {

GtkWindow* g_window = nullptr;
WebKitWebView* g_view = nullptr;
std::deque<Json> g_dialog_answers;

// Helpers every script may use: the page's call protocol, and a way to see both outcomes.
constexpr const char* kPrelude = R"JS(
const invoke = (cmd, args = {}) =>
  window.webkit.messageHandlers.brimsafe.postMessage(JSON.stringify({ cmd, args }))
    .then((raw) => { const r = JSON.parse(raw); if (r.ok) return r.value; throw r.value; });
const settle = (p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (fn, ms = 10000) => {
  const end = Date.now() + ms;
  for (;;) { const v = await fn(); if (v) return v; if (Date.now() > end) throw new Error("timed out"); await sleep(25); }
};
)JS";

// Standard output, or the descriptor named by BRIM_E2E_REPLY_FD when the test starts the
// program with its standard streams closed.
FILE* reply_stream() {
  static FILE* out = [] {
    const char* fd = std::getenv("BRIM_E2E_REPLY_FD");
    if (!fd) return stdout;
    ::fcntl(std::atoi(fd), F_SETFD, FD_CLOEXEC);  // not for the web view's own processes
    return ::fdopen(std::atoi(fd), "w");
  }();
  return out;
}

void report(const Json& line) {
  std::string text = "@@e2e " + line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), reply_stream());
  std::fflush(reply_stream());
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  Json id = Json::parse(static_cast<char*>(data));
  g_free(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    report({{"id", id}, {"ok", false}, {"error", error ? error->message : "failed"}});
    g_clear_error(&error);
    return;
  }
  Json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    gchar* json = jsc_value_to_json(value, 0);
    if (json) out = Json::parse(json, nullptr, false);
    g_free(json);
  }
  g_object_unref(value);
  report({{"id", id}, {"ok", true}, {"value", out}});
}

void handle(const std::string& line) {
  Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    report({{"error", "not a JSON object: " + line}});
    return;
  }
  Json id = request.value("id", Json(nullptr));
  if (request.contains("js")) {
    std::string body = std::string(kPrelude) + request["js"].get<std::string>();
    webkit_web_view_call_async_javascript_function(g_view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_script_done,
                                                   g_strdup(id.dump().c_str()));
  } else if (request.contains("dialog")) {
    for (const Json& answer : request["dialog"]) g_dialog_answers.push_back(answer);
    report({{"id", id}, {"ok", true}, {"value", nullptr}});
  } else if (request.contains("close")) {
    report({{"id", id}, {"ok", true}, {"value", nullptr}});
    gtk_window_close(g_window);
  } else {
    report({{"id", id}, {"ok", false}, {"error", "unknown request"}});
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & G_IO_IN) {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line) {
      std::string text(line, length);
      g_free(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) handle(text);
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  return G_SOURCE_REMOVE;  // end of input: the test stopped talking; the window stays
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) report({{"event", "load-finished"}, {"uri", webkit_web_view_get_uri(view)}});
}


}  // namespace

void on_window_created(GtkWindow* window, WebKitWebView* view) {
  g_window = window;
  g_view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  g_io_channel_unref(in);
}

std::optional<Json> open_dialog_answer(const Json& options) {
  report({{"event", "dialog.open"}, {"options", options}});
  if (g_dialog_answers.empty()) return std::nullopt;
  Json answer = std::move(g_dialog_answers.front());
  g_dialog_answers.pop_front();
  return answer;
}

}  // namespace shell::test_hooks
