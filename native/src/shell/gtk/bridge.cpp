// The command bridge: page messages to the command handler and to the shell's built-in
// interfaces, answers back to the page's promises, and the start-up script.

#include <jsc/jsc.h>

#include <exception>
#include <string>

#include "app/streams.hpp"
#include "shell/bridge_message.hpp"
#include "shell/gtk/shell_state.hpp"

namespace shell::gtk {

// Each of these answers through the responder it is given, which may happen after the call has
// returned (the dialogs answer once the user closes them).
void open_dialog(const Json& options, Responder responder);
void save_dialog(const Json& options, Responder responder);
void message_dialog(const Json& args, GtkButtonsType buttons, Responder responder);
// An empty result makes serve_builtin reject the call as an unavailable interface.
std::optional<Json> window_query(std::string_view name);

namespace {

// Must equal the detail in the signal name connected in install_bridge and the handler name the
// start-up script looks up under window.webkit.messageHandlers.
constexpr const char* kHandlerName = "brimsafe";
// Commands with this prefix are served by the shell itself; all others go to the application's
// command handler.
constexpr std::string_view kShellPrefix = "shell|";
constexpr const char* kShellVersion = "0.1.0";

// Runs before the page's own script: alert shows a native message box and returns at once.
constexpr const char* kStartupScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brimsafe;
  if (!handler) return;
  window.alert = function (message) {
    const text = message === undefined ? "" : String(message);
    handler.postMessage(JSON.stringify({ cmd: "shell|dialog.message", args: { message: text } }))
      .catch(() => {});
  };
  // The request lock blocks every load off the shell's origin in the web view itself and says
  // nothing; this names each such load to the shell, which writes it to standard error.
  const report = (address) => {
    let url;
    try { url = new URL(String(address), location.href); } catch { return; }
    if (url.protocol === location.protocol && url.host === location.host) return;
    handler.postMessage(JSON.stringify({ cmd: "shell|request.refused", args: { url: url.href } }))
      .catch(() => {});
  };
  const call = (f, urlOf) => new Proxy(f, { apply(target, self, args) {
    report(urlOf(args)); return Reflect.apply(target, self, args); } });
  const make = (f) => new Proxy(f, { construct(target, args, next) {
    report(args[0]); return Reflect.construct(target, args, next); } });
  window.fetch = call(window.fetch, (a) => (a[0] instanceof Request ? a[0].url : a[0]));
  navigator.sendBeacon = call(navigator.sendBeacon, (a) => a[0]);
  XMLHttpRequest.prototype.open = call(XMLHttpRequest.prototype.open, (a) => a[1]);
  window.WebSocket = make(window.WebSocket);
  window.EventSource = make(window.EventSource);
  // Elements (images, scripts, style sheets, media, frames) whose load was blocked fail.
  window.addEventListener("error", (e) => {
    const t = e.target;
    if (t && t !== window) report(t.currentSrc || t.src || t.href || t.data || "");
  }, true);
})();)JS";


// The answer to one page call, carried to the UI thread and into the page's promise.
Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
  // The reply and the script context are kept alive past the signal handler; the task run on the
  // UI thread drops both references after the answer is returned.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  return Responder([reply, js](bool ok, Json value) {
    // The page always gets a JSON text {"ok": ..., "value": ...}; the replace handler turns
    // invalid UTF-8 into replacement characters instead of throwing.
    std::string text = Json{{"ok", ok}, {"value", std::move(value)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
    // The responder may be called from another thread, so the answer is handed to the UI thread
    // before it touches WebKit.
    run_on_ui_thread([reply, js, text = std::move(text)] {
      JSCValue* answer = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
}

// The member under `key`, or null when it is absent; a non-object `args` has no members, so it
// also gives null.
const Json* member(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Missing and non-string members both give an empty string, which callers treat as absent.
std::string text_member(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The start-up script's note of a load that the request lock refused.
constexpr std::string_view kRefusedLoad = "shell|request.refused";

void note_refused_load(const Json& args) {
  // For example, a url ending in a newline is dropped, so each note stays one line of standard
  // error.
  const std::string url = text_member(args, "url");
  // An address as the page resolved it holds no control characters; anything else is not
  // written at all.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return;
  app::write_stderr("request refused: " + url + "\n");
}

// Embeds the detail as a JSON literal in a script that raises 'brimsafe:event' on the window; the
// page matches detail.id to its listener. The result of the script is not awaited.
void deliver(std::uint64_t id, const std::string& event, const Json& payload) {
  ShellState* s = current();
  if (!s || !s->view) return;
  Json detail = {{"event", event}, {"id", id}, {"payload", payload}};
  std::string script = "window.dispatchEvent(new CustomEvent('brimsafe:event', { detail: " +
                       detail.dump(-1, ' ', false, Json::error_handler_t::replace) + " }));";
  webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Every branch answers the responder once, now or later; a name that no branch serves falls
// through to the rejection at the end.
void serve_builtin(ShellState& s, std::string_view name, const Json& args, Responder responder) {
  if (name == "dialog.open") {
    const Json* options = member(args, "options");
    // A missing or non-object "options" becomes an empty object, so the dialog sees no options.
    return open_dialog(options && options->is_object() ? *options : Json::object(),
                       std::move(responder));
  }
  if (name == "dialog.save") {
    const Json* options = member(args, "options");
    return save_dialog(options && options->is_object() ? *options : Json::object(),
                       std::move(responder));
  }
  if (name == "dialog.message") return message_dialog(args, GTK_BUTTONS_OK, std::move(responder));
  if (name == "dialog.ask") return message_dialog(args, GTK_BUTTONS_YES_NO, std::move(responder));
  if (name == "dialog.confirm")
    return message_dialog(args, GTK_BUTTONS_OK_CANCEL, std::move(responder));
  if (name == "opener.open") {
    const std::string url = text_member(args, "url");
    if (!s.context.shell_open.allows(url))
      return responder.reject("opening " + Json(url).dump() + " is not allowed by the scope");
    // The responder moves to the heap as the async callback's data; the callback's unique_ptr
    // frees it after answering.
    auto* held = new Responder(std::move(responder));
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Responder> r(static_cast<Responder*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            r->resolve(nullptr);
          } else {
            r->reject(error ? error->message : "could not open the address");
            g_clear_error(&error);
          }
        },
        held);
    return;
  }
  if (name == "event.listen") {
    const std::string event = text_member(args, "event");
    if (event.empty()) return responder.reject("an event name is required");
    // Ids start at 1 and only grow, so an id freed by unlisten is never handed out again: the
    // first listen resolves 1, the next 2.
    const std::uint64_t id = s.next_listener_id++;
    s.page_listeners[id] = event;
    return responder.resolve(id);
  }
  if (name == "event.unlisten") {
    const Json* id = member(args, "id");
    // An id that is missing or not an unsigned number is ignored, and the call still resolves.
    if (id && id->is_number_unsigned()) s.page_listeners.erase(id->get<std::uint64_t>());
    return responder.resolve(nullptr);
  }
  if (name == "event.emit") {
    const std::string event = text_member(args, "event");
    if (event.empty()) return responder.reject("an event name is required");
    const Json* payload = member(args, "payload");
    // Each page listener registered for this event name gets its own dispatch carrying its id.
    emit_to_page(event, payload ? *payload : Json(nullptr));
    return responder.resolve(nullptr);
  }
  if (name == "app.name") return responder.resolve(s.context.package_info.name);
  if (name == "app.version") return responder.resolve(s.context.config.version);
  if (name == "app.shell_version") return responder.resolve(kShellVersion);
  if (name.starts_with("window.")) {
    // substr(7) drops "window.", so "window.title" asks window_query for "title".
    if (auto value = window_query(name.substr(7))) return responder.resolve(std::move(*value));
  }
  responder.reject("shell interface " + std::string(name) + " is not available");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  ShellState* s = current();
  // Built first, so every rejection below still settles the page's promise.
  Responder responder = make_responder(reply, jsc_value_get_context(value));
  // Only the page of the shell's own origin reaches the native side. The navigation lock keeps
  // every frame on that origin, so the view's address stands for the sender's.
  if (!s || !s->view || !is_own_origin(webkit_web_view_get_uri(s->view))) {
    responder.reject("calls are accepted from the shell's own page only");
    // TRUE marks the message handled on every path of this handler.
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder.reject("a bridge message is a JSON text");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  // A parse failure carries the text of its error, which becomes the rejection.
  auto message = read_bridge_message(raw);
  g_free(raw);
  if (!message) {
    responder.reject(message.error());
    return TRUE;
  }
  std::string command = std::move(message->command);
  Json args = std::move(message->args);

  try {
    // Checked before the permission test, so refused loads are written even when "request.refused"
    // is not among the permitted interfaces.
    if (command == kRefusedLoad) {
      note_refused_load(args);
      responder.resolve(nullptr);
      return TRUE;
    }
    if (std::string_view(command).starts_with(kShellPrefix)) {
      std::string_view name = std::string_view(command).substr(kShellPrefix.size());
      // Permissions are checked against the name without the prefix: "shell|dialog.open" needs
      // "dialog.open".
      if (!s->context.config.permissions.allows(name)) {
        responder.reject("shell interface " + std::string(name) + " is not permitted");
        return TRUE;
      }
      serve_builtin(*s, name, args, std::move(responder));
      return TRUE;
    }
    // The application's handler gets the window label and may answer later through the responder.
    s->handler(CommandRequest{std::move(command), std::move(args), WindowRef{s->label},
                              std::move(responder)});
  } catch (const std::exception& e) {
    // A handler that throws still answers: the responder rejects when released.
    app::write_stderr(std::string("command handler failed: ") + e.what() + "\n");
  }
  return TRUE;
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager) {
  // Connected by detail, so only messages to this handler name reach on_message.
  g_signal_connect(manager, "script-message-with-reply-received::brimsafe",
                   G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
  // Injected in the top frame only and at document start, so the overrides of alert, fetch and the
  // others are in place before any page script runs.
  WebKitUserScript* script = webkit_user_script_new(
      kStartupScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void emit_to_page(const std::string& event, const Json& payload) {
  ShellState* s = current();
  // With no shell state or no matching listener nothing is sent.
  if (!s) return;
  for (const auto& [id, name] : s->page_listeners)
    if (name == event) deliver(id, event, payload);
}

}  // namespace shell::gtk
