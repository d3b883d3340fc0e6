#pragma once
// Seams for the end-to-end driver. They exist only in a build with BRIM_E2E_HOOKS, which is
// the test program's alone; the shipping program has no way in.

#ifdef BRIM_E2E_HOOKS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/responder.hpp"

namespace shell::test_hooks {

// Defined by the driver: called once the window and its web view exist, before the page loads.
void on_window_created(GtkWindow* window, WebKitWebView* view);
// Defined by the driver: a scripted answer to an open-file dialog, or none for the real one.
std::optional<Json> open_dialog_answer(const Json& options);

}  // namespace shell::test_hooks
#endif
