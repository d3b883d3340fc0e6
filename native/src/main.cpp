// The process's start: the shell is configured, given the compiled-in context, and keeps
// the first thread for its event loop until the window closes.

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "app/app_context.hpp"
#include "app/fatal.hpp"
#include "app/streams.hpp"
#include "brim_encrypt/seal.hpp"
#include "brim_encrypt/stop.hpp"
#include "commands/dispatch.hpp"
#include "shell/shell.hpp"

// The one window-event listener: a resize holds the UI thread for a millisecond, every
// other event passes.
void on_window_resized(shell::WindowEvent event, shell::WindowRef window) {
  if (event.kind == shell::WindowEvent::Kind::Resized)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)window;
}

// The program's `main`: it takes and reads nothing, and in a normal run never returns.
void brim_main() {
  auto builder = shell::Builder::with_defaults();
  builder.add_window_listener(on_window_resized);
  builder.set_command_handler(commands::dispatch_command);
  // Closing the window stops the file operations at their next batch; the shell waits for them.
  builder.set_close_handler(brim_encrypt::request_stop);
  app::AppContext context = app::build_app_context();
  auto run = std::move(builder).build_and_run(std::move(context));
  if (!run)
    app::fatal_error("error while running application: " + run.error().debug(), "src\\main:96");
}

namespace {

// Prepares the first thread and runs `entry` on it: 0 when it returns; a fatal error ends the
// process with 101 on its own.
int run_main(void (*entry)()) {
  // A closed standard stream must cost only the line being written, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  brim_encrypt::init_crypto_libraries();
  entry();
  return 0;
}

}  // namespace

int process_entry(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream's number must go to no file that
  // a diagnostic line would then land in. And a crash writes no core file, which could hold
  // the password or the private key.
  app::guard_standard_streams();
  const rlimit no_core_file{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core_file);

  // The program has no arguments of its own.
  (void)argc;
  (void)argv;
  return run_main(brim_main);
}

int main(int argc, char** argv) { return process_entry(argc, argv); }
