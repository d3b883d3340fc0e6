#pragma once
// The desktop shell as the rest of the program sees it: one window with a web view that
// shows the embedded page, its window events, and the command handler that answers the
// page's calls. Nothing here names the display toolkit; shell/gtk/ implements it.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "shell/command_request.hpp"
#include "shell/responder.hpp"

namespace shell {

struct WindowEvent {
  enum class Kind {
    Resized,             // width, height: physical pixels of the content area
    Moved,               // x, y: physical pixels
    CloseRequested,
    Destroyed,
    Focus,               // focused
    ScaleFactorChanged,  // scale_factor
    FileDrop,            // paths
    ThemeChanged,        // theme: "light" or "dark"
  };
  explicit WindowEvent(Kind k) : kind(k) {}
  Kind kind;
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool focused = false;
  double scale_factor = 1;
  std::vector<std::string> paths;
  std::string theme;
};

// Called on the UI thread with every event of every window.
using WindowListener = std::function<void(WindowEvent, WindowRef)>;
// Called on the UI thread once per page call that the shell does not serve itself.
using CommandHandler = std::function<void(CommandRequest)>;
// Called once on the UI thread when the window has closed, before the shell waits for the
// tasks still running on its runtime: the place to ask long work to stop.
using CloseHandler = std::function<void()>;

struct ShellError {
  std::string kind;     // which step failed
  std::string message;  // the toolkit's own text
  std::string debug() const;
};

class Builder {
 public:
  // The shell's defaults: no listener, and a handler that rejects every command.
  static Builder with_defaults();

  Builder& add_window_listener(WindowListener listener);
  // Replaces the current handler.
  Builder& set_command_handler(CommandHandler handler);
  Builder& set_close_handler(CloseHandler handler);

  // Creates the configured window with its web view, serves the page to it and runs the
  // event loop on the calling thread, which must be the process's first thread. Comes back
  // only with the error when the application cannot be built. Closing the window ends the
  // loop; the shell then calls the close handler, waits for every task of its runtime and
  // ends the process with exit code 0.
  std::expected<void, ShellError> build_and_run(app::AppContext context) &&;

  std::vector<WindowListener> listeners;
  CommandHandler handler;
  CloseHandler close_handler;
};

}  // namespace shell
