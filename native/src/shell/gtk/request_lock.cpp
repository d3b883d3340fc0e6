// The page loads nothing from outside the shell's own origin. The navigation lock covers
// what would replace the page; this covers everything the page would fetch, embed, run or
// connect to (fetch, images, scripts, style sheets, beacons, WebSockets, frames).

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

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

// Compiles the rules into a store in `folder`; the filter, or null with the compiler's error.
WebKitUserContentFilter* compile_in(const std::string& folder, std::string& error) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  GBytes* rules = g_bytes_new_static(kOwnOriginOnly, std::strlen(kOwnOriginOnly));
  Compile compile;
  webkit_user_content_filter_store_save(
      store, "own-origin-only", rules, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Compile*>(data);
        GError* e = nullptr;
        c->filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &e);
        if (e) c->error = e->message;
        g_clear_error(&e);
        c->done = true;
      },
      &compile);
  // The page must not load before the lock holds: wait for the compiler here.
  while (!compile.done) g_main_context_iteration(nullptr, TRUE);
  g_bytes_unref(rules);
  g_object_unref(store);
  if (!compile.filter) error = compile.error.empty() ? "no filter" : compile.error;
  return compile.filter;
}

// A read-only or full data folder must not keep the user from their files: the rules are
// then compiled in a folder of this process's own (0700) in the runtime or the temporary
// folder, which is removed again at once. The compiled filter lives on in memory.
WebKitUserContentFilter* compile_in_private_folder() {
  for (const char* base : {g_get_user_runtime_dir(), g_get_tmp_dir()}) {
    if (!base || !*base) continue;
    std::string folder = std::string(base) + "/brimsafe-filters-XXXXXX";
    if (!g_mkdtemp_full(folder.data(), 0700)) continue;
    std::string ignored;
    WebKitUserContentFilter* filter = compile_in(folder, ignored);
    std::error_code gone;
    std::filesystem::remove_all(folder, gone);
    if (filter) return filter;
  }
  return nullptr;
}

}  // namespace

std::expected<void, ShellError> install_request_lock(WebKitUserContentManager* manager,
                                                     const std::string& data_folder) {
  std::string error;
  WebKitUserContentFilter* filter = compile_in(data_folder + "/content-filters", error);
  if (!filter) filter = compile_in_private_folder();
  // Without the lock the page does not load at all.
  if (!filter) return std::unexpected(ShellError{"request lock", error});
  webkit_user_content_manager_add_filter(manager, filter);
  webkit_user_content_filter_unref(filter);
  return {};
}

}  // namespace shell::gtk
