#pragma once
// What the GTK shell keeps for the one running application, shared by its parts.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace shell::gtk {

// The private origin under which the page is served.
inline constexpr std::string_view kScheme = "brimsafe";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "brimsafe://localhost";

struct ShellState {
  app::AppContext context;
  std::vector<WindowListener> listeners;
  CommandHandler handler;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GdkWindowState window_state{};
  int last_width = -1, last_height = -1, last_x = -1, last_y = -1;
  // Page listeners of "shell|event.listen": id -> event name.
  std::map<std::uint64_t, std::string> page_listeners;
  std::uint64_t next_listener_id = 1;
};

// The running application's state; null before the window exists and after it is gone.
ShellState* current();

// Runs `fn` on the UI thread: at once when called there, else from the main loop.
void run_on_ui_thread(std::function<void()> fn);

// Whether `uri` belongs to the shell's own origin.
bool is_own_origin(const char* uri);

// Assets: registers the scheme on `context` and its security properties.
void register_asset_scheme(WebKitWebContext* context, const app::AppContext& app_context);
// The decompressed contents of one stored Brotli stream; empty on a damaged stream.
bool decompress_asset(const app::EmbeddedAsset& asset, std::string& out);

// Blocks every load of the page that is not on the shell's own origin; the page must not be
// loaded until this has succeeded.
std::expected<void, ShellError> install_request_lock(WebKitUserContentManager* manager,
                                                     const std::string& data_folder);

// The bridge: the message handler, the start-up script, and the built-in interfaces.
void install_bridge(WebKitUserContentManager* manager);
// Forwards a window event to the page's listeners of its name.
void emit_to_page(const std::string& event, const Json& payload);

// The theme the system asks for now: "light" or "dark".
std::string system_theme();

}  // namespace shell::gtk
