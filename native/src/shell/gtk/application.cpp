// The builder, the window with its web view, window events, the navigation lock and the
// event loop.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "app/base_directory.hpp"
#include "app/streams.hpp"
#include "shell/gtk/shell_state.hpp"
#include "shell/gtk/test_hooks.hpp"
#include "shell/runtime.hpp"

namespace shell {

std::string ShellError::debug() const {
  // Both fields go through Json dump, so quotes and control characters in kind or message come out
  // escaped inside double quotes.
  return "ShellError { kind: " + Json(kind).dump() + ", message: " + Json(message).dump() + " }";
}

Builder Builder::with_defaults() {
  Builder b;
  // Until set_command_handler replaces it, every page call is rejected with the text command
  // <name> not found.
  b.handler = [](CommandRequest request) {
    request.responder.reject("command " + request.command + " not found");
  };
  return b;
}

Builder& Builder::add_window_listener(WindowListener listener) {
  listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::set_command_handler(CommandHandler h) {
  handler = std::move(h);
  return *this;
}

Builder& Builder::set_close_handler(CloseHandler h) {
  close_handler = std::move(h);
  return *this;
}

namespace gtk {

namespace {

// Set just before the window is built and cleared once the loop ends; notify and the configure and
// window-state handlers do nothing while it is null.
ShellState* g_state = nullptr;

void notify(WindowEvent event) {
  ShellState* s = g_state;
  if (!s) return;
  WindowRef ref{s->label};
  for (auto& listener : s->listeners) {
    // A listener that throws a standard exception loses only its own call; the remaining listeners
    // still run.
    try {
      listener(event, ref);
    } catch (const std::exception& e) {
      app::write_stderr(std::string("window listener failed: ") + e.what() + "\n");
    }
  }
}

std::string theme_of(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &name, nullptr);
  std::string_view n = name ? name : "";
  // A theme counts as dark when the dark preference is set or its name ends in -dark or :dark; for
  // example, a theme named Foo-dark gives dark.
  bool dark = prefer_dark || n.ends_with("-dark") || n.ends_with(":dark");
  g_free(name);
  return dark ? "dark" : "light";
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  ShellState* s = g_state;
  if (!s) return FALSE;
  const int scale = gtk_widget_get_scale_factor(widget);
  // Sizes and positions are converted to device pixels; for example, an 800 by 600 event at scale
  // 2 gives 1600 by 1200. They are compared with the last values, so an unchanged configure event
  // sends nothing.
  const int w = event->width * scale, h = event->height * scale;
  const int x = event->x * scale, y = event->y * scale;
  if (w != s->last_width || h != s->last_height) {
    s->last_width = w;
    s->last_height = h;
    WindowEvent e{WindowEvent::Kind::Resized};
    e.width = w;
    e.height = h;
    notify(e);
    emit_to_page("window:resized", {{"width", w}, {"height", h}});
  }
  if (x != s->last_x || y != s->last_y) {
    s->last_x = x;
    s->last_y = y;
    WindowEvent e{WindowEvent::Kind::Moved};
    e.x = x;
    e.y = y;
    notify(e);
    emit_to_page("window:moved", {{"x", x}, {"y", y}});
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  notify(WindowEvent{WindowEvent::Kind::CloseRequested});
  emit_to_page("window:close-requested", nullptr);
  // Returning FALSE lets GTK destroy the window, which reaches on_destroy and ends the loop.
  return FALSE;  // let it close
}

void on_destroy(GtkWidget*, gpointer) {
  notify(WindowEvent{WindowEvent::Kind::Destroyed});
  // Ends gtk_main, so build_and_run continues with its shutdown steps.
  gtk_main_quit();
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer) {
  WindowEvent e{WindowEvent::Kind::Focus};
  e.focused = event->in != 0;
  notify(e);
  emit_to_page(e.focused ? "window:focus" : "window:blur", nullptr);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  if (g_state) g_state->window_state = event->new_window_state;
  return FALSE;
}

void on_scale(GObject* object, GParamSpec*, gpointer) {
  WindowEvent e{WindowEvent::Kind::ScaleFactorChanged};
  e.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  notify(e);
  emit_to_page("window:scale-changed", e.scale_factor);
}

void on_theme(GObject* settings, GParamSpec*, gpointer) {
  WindowEvent e{WindowEvent::Kind::ThemeChanged};
  e.theme = theme_of(GTK_SETTINGS(settings));
  notify(e);
  emit_to_page("window:theme-changed", e.theme);
}

// Dropped files reach the listener; the web view's own reaction, opening the file, is
// refused by the navigation lock.
void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                  guint, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  WindowEvent e{WindowEvent::Kind::FileDrop};
  for (gchar** u = uris; *u; ++u) {
    // A URI that is not a local file URI gives no file name and is skipped.
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      e.paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  if (e.paths.empty()) return;
  // The paths are copied into JSON before the event is moved into notify, which leaves e.paths
  // unusable afterwards.
  Json paths = e.paths;
  notify(std::move(e));
  emit_to_page("window:file-drop", {{"paths", paths}});
}

// The page never leaves its origin: links, redirects, scripts and dropped files that would
// load another address in any frame are refused, and no new window is ever opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to the web view's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  // Navigation in any frame to an address outside the own origin is logged on standard error and
  // ignored.
  if (is_own_origin(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    app::write_stderr(std::string("navigation refused: ") + (uri ? uri : "") + "\n");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The page's own background (#202127) from the first frame on: without it the window shows
// the toolkit's light grey, and the view its white, until the page has drawn.
void paint_page_background(GtkWidget* window, WebKitWebView* view) {
  constexpr const char* kBackground = "#202127";
  GdkRGBA colour;
  gdk_rgba_parse(&colour, kBackground);
  webkit_web_view_set_background_color(view, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + kBackground + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

GdkPixbuf* icon_pixbuf(const app::Icon& icon) {
  // The pixel data must be exactly width × height × 4 bytes; a 32 by 32 icon needs 4096. Any other
  // size, or a width of zero, gives no icon.
  if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  // The pixbuf gets its own copy, which its destroy callback frees, so it does not depend on the
  // icon's storage.
  auto* copy = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
  return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                  int(icon.height), int(icon.width) * 4,
                                  [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

std::expected<std::filesystem::path, ShellError> data_folder(const app::AppContext& ctx) {
  auto folder = app::resolve_path(ctx.config, ctx.package_info, app::default_environment(), "",
                                  app::BaseDirectory::AppLocalData);
  if (!folder) return std::unexpected(ShellError{"data folder", folder.error().text});
  return *folder;
}

WebKitWebContext* make_web_context(const app::AppContext& ctx, const std::filesystem::path& folder) {
  const std::string data = folder.string();
  const std::string cache = (folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  register_asset_scheme(web_context, ctx);
  return web_context;
}

}  // namespace

ShellState* current() { return g_state; }

void run_on_ui_thread(std::function<void()> fn) {
  // The function is boxed on the heap. GLib runs it once on the default main context, inline when
  // the caller already owns that context, and the destroy notify then deletes the box.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool is_own_origin(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // Only the exact scheme and host with no port and no user info count; the same host with an
  // explicit port is refused.
  bool own = scheme && host && kScheme == scheme && kHost == host &&
             g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return own;
}

std::string system_theme() { return theme_of(gtk_settings_get_default()); }

std::expected<void, ShellError> build_and_run(Builder builder, app::AppContext context) {
  // The loop belongs to the process's first thread and to no other.
  if (syscall(SYS_gettid) != getpid())
    return std::unexpected(ShellError{"event loop", "not on the main thread"});
  if (context.config.windows.empty())
    return std::unexpected(ShellError{"window", "no window configured"});
  if (!context.web_assets)
    return std::unexpected(ShellError{"assets", "no web assets"});
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(ShellError{"display", "cannot open the display"});

  // The web view's data is stored in the app's local data folder and its cache in the cache
  // subfolder there.
  auto folder = data_folder(context);
  if (!folder) return std::unexpected(folder.error());
  WebKitWebContext* web_context = make_web_context(context, *folder);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_bridge(manager);
  // When the request lock cannot be installed, the two objects created so far are released and no
  // window is shown.
  if (auto locked = install_request_lock(manager, folder->string()); !locked) {
    g_object_unref(manager);
    g_object_unref(web_context);
    return std::unexpected(locked.error());
  }

  auto* state = new ShellState;
  state->context = std::move(context);
  state->listeners = std::move(builder.listeners);
  state->handler = std::move(builder.handler);
  const app::WindowConfig& wc = state->context.config.windows.front();
  state->label = wc.label;
  // g_state is set before the window exists, so the first configure and focus events already reach
  // the listeners.
  g_state = state;

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", manager, nullptr));
  // The view holds its own references to the manager and the context, so the local ones are
  // dropped here.
  g_object_unref(manager);
  g_object_unref(web_context);
  state->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), wc.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The position is applied only when both coordinates are configured.
  if (wc.x && wc.y) gtk_window_move(GTK_WINDOW(window), int(*wc.x), int(*wc.y));
  if (GdkPixbuf* icon = icon_pixbuf(state->context.default_window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // The content area is the web view; GTK applies the monitor's scale factor itself. A
  // window that is not resizable takes exactly its content's size.
  gtk_widget_set_size_request(GTK_WIDGET(view), int(wc.width), int(wc.height));
  gtk_window_set_default_size(GTK_WINDOW(window), int(wc.width), int(wc.height));
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  paint_page_background(window, view);

  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), nullptr);
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), nullptr);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme),
                   nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Without file drops enabled the drop handler is not connected, so no file-drop event reaches
  // the listeners or the page.
  if (wc.file_drop_enabled)
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);

#ifdef BRIM_E2E_HOOKS
  test_hooks::on_window_created(GTK_WINDOW(window), view);
#endif

  // "index.html" is the root of the origin.
  const std::string start = std::string(kOrigin) + "/";
  webkit_web_view_load_uri(view, start.c_str());

  // Maximizing and fullscreen are requested before the window is shown, so it appears in that
  // state.
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (wc.visible) {
    gtk_widget_show_all(window);
    if (wc.focus) gtk_window_present(GTK_WINDOW(window));
  }

  // Blocks until on_destroy quits the loop.
  gtk_main();

  // The window is gone: the run is over. Work still running is asked to stop and waited for,
  // so that no task is cut off half done and none runs into the exit-time clean-up of the
  // libraries it uses.
  g_state = nullptr;
  gdk_display_flush(gdk_display_get_default());  // the window leaves the screen meanwhile
  // The answers of the stopping tasks stay queued for the ended loop: were its context free,
  // GLib would run them on the worker threads, against a web view that is gone.
  g_main_context_acquire(g_main_context_default());
  // The close handler runs on this thread only after the loop has ended; in this program it asks
  // the file operations to stop.
  if (builder.close_handler) builder.close_handler();
  // This must follow the stop request; otherwise a long operation would hold the exit until it
  // finished by itself.
  wait_for_tasks();
  std::fflush(stdout);
  std::fflush(stderr);
  // After a run build_and_run never returns; the standard streams are flushed first so that no
  // diagnostic line is lost.
  std::exit(0);
}

}  // namespace gtk

std::expected<void, ShellError> Builder::build_and_run(app::AppContext context) && {
  // Consumes the builder: its listeners and handler move into the shell state, and its close
  // handler is kept for the shutdown.
  return gtk::build_and_run(std::move(*this), std::move(context));
}

}  // namespace shell
