// The page loads nothing from outside the shell's own origin. The navigation lock covers
// what would replace the page; this covers everything the page would fetch, embed, run or
// connect to (fetch, images, scripts, style sheets, beacons, WebSockets, frames).

#include <cstdio>
#include <cstring>

#include "shell/gtk/shell_state.hpp"

namespace shell::gtk {

namespace {

// Block every address, then let the shell's own origin through again. WebKit matches the
// normalised address, so another port, user or host on the same scheme stays blocked.
constexpr const char* kOwnOriginOnly = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^brimsafe://localhost/"}, "action": {"type": "ignore-previous-rules"}}
])";

struct Compile {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  std::string error;
};

}  // namespace

std::expected<void, ShellError> install_request_lock(WebKitUserContentManager* manager,
                                                     const std::string& data_folder) {
  const std::string path = data_folder + "/content-filters";
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(path.c_str());
  GBytes* rules = g_bytes_new_static(kOwnOriginOnly, std::strlen(kOwnOriginOnly));
  Compile compile;
  webkit_user_content_filter_store_save(
      store, "own-origin-only", rules, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Compile*>(data);
        GError* error = nullptr;
        c->filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
        if (error) c->error = error->message;
        g_clear_error(&error);
        c->done = true;
      },
      &compile);
  // The page must not load before the lock holds: wait for the compiler here.
  while (!compile.done) g_main_context_iteration(nullptr, TRUE);
  g_bytes_unref(rules);
  g_object_unref(store);
  if (!compile.filter)
    return std::unexpected(ShellError{"request lock", compile.error.empty() ? "no filter" : compile.error});
  webkit_user_content_manager_add_filter(manager, compile.filter);
  webkit_user_content_filter_unref(compile.filter);
  return {};
}

}  // namespace shell::gtk
