// The read-only window queries the page may make.

#include "shell/gtk/shell_state.hpp"

namespace shell::gtk {

namespace {

// Builds the page's record for one monitor. GDK reports geometry in logical units, so each value
// is multiplied by that monitor's own scale factor. For example, a 1920x1080 area at scale 2 is
// reported as 3840x2160. A null monitor gives JSON null, and a monitor with no model gives a null
// name.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", {{"width", r.width * scale}, {"height", r.height * scale}}},
          {"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
          {"scaleFactor", scale}};
}

}  // namespace

// Answers one named query with a JSON value. It returns nothing when there is no shell state, no
// window, or the name is unknown, so the caller can tell an unknown query from a null answer. Most
// branches read the toolkit's live state. The three state flags come from the state recorded in
// ShellState, and the two -able flags come from the first configured window.
std::optional<Json> window_query(std::string_view name) {
  ShellState* s = current();
  if (!s || !s->window) return std::nullopt;
  GtkWindow* w = s->window;
  GtkWidget* widget = GTK_WIDGET(w);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // Every position and size below is multiplied by this widget scale to give physical pixels. For
  // example, an origin of (100, 50) at scale 2 is answered as (200, 100).
  const int scale = gtk_widget_get_scale_factor(widget);
  const GdkWindowState st = s->window_state;
  GdkDisplay* display = gtk_widget_get_display(widget);

  if (name == "scale_factor") return Json(scale);
  // Both positions stay (0, 0) while the widget has no GDK window. The inner position is the
  // client area's origin; the outer one is the corner of the frame extents, decorations included.
  if (name == "inner_position" || name == "outer_position") {
    int x = 0, y = 0;
    if (gdk && name == "inner_position") gdk_window_get_origin(gdk, &x, &y);
    if (gdk && name == "outer_position") {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    }
    return Json{{"x", x * scale}, {"y", y * scale}};
  }
  if (name == "inner_size") {
    GtkAllocation a;
    // The inner size is the web view's allocation, that is, the content area rather than the whole
    // window.
    gtk_widget_get_allocation(GTK_WIDGET(s->view), &a);
    return Json{{"width", a.width * scale}, {"height", a.height * scale}};
  }
  if (name == "outer_size") {
    // This is zeroed so that a window without a GDK window reports 0x0 instead of uninitialised
    // values.
    GdkRectangle frame{0, 0, 0, 0};
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    return Json{{"width", frame.width * scale}, {"height", frame.height * scale}};
  }
  if (name == "is_fullscreen") return Json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (name == "is_minimized") return Json((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (name == "is_maximized") return Json((st & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (name == "is_focused") return Json(gtk_window_is_active(w) != FALSE);
  if (name == "is_decorated") return Json(gtk_window_get_decorated(w) != FALSE);
  if (name == "is_resizable") return Json(gtk_window_get_resizable(w) != FALSE);
  // front() requires at least one configured window. Maximizable and minimizable are answered from
  // the configuration, not read back from the toolkit.
  const app::WindowConfig& wc = s->context.config.windows.front();
  if (name == "is_maximizable") return Json(wc.maximizable);
  if (name == "is_minimizable") return Json(wc.minimizable);
  if (name == "is_closable") return Json(gtk_window_get_deletable(w) != FALSE);
  if (name == "is_visible") return Json(gtk_widget_get_visible(widget) != FALSE);
  // A window with no title answers with an empty string rather than null.
  if (name == "title") return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (name == "theme") return Json(system_theme());
  if (name == "current_monitor")
    return gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json(nullptr);
  if (name == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (name == "available_monitors") {
    Json all = Json::array();
    // Monitors are listed in the display's index order. A monitor that is null at some index
    // becomes a null entry rather than being skipped.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  }
  // An unknown name gives nothing, not null, so the caller can tell it apart from a query whose
  // answer is null.
  return std::nullopt;
}

}  // namespace shell::gtk
