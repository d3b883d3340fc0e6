#include "commands/dispatch.hpp"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/utility/key_folder.hpp"
#include "commands/arguments.hpp"
#include "commands/core_commands.hpp"
#include "shell/runtime.hpp"

namespace commands {

bool check_private_key() {
  auto folder = brim_encrypt::utility::get_default_path(app::BaseDirectory::AppConfig);
  // An unresolvable key folder means no profile can be found: the page stays on its first screen.
  if (!folder) return false;
  // A creation that was cut short is settled first, so that what is found is a whole pair or none.
  brim_encrypt::restore_key_folder(*folder);
  std::error_code ec;
  return std::filesystem::is_regular_file(*folder / "private.key", ec);
}

namespace {

// A file command runs as a detached task. When no worker thread can be had, its call fails
// here with the system's error for a thread that cannot be started, as its task would
// report a failed core call; it is never left without an answer.
void start_file_task(CommandRequest request, void (*task)(CommandRequest)) {
  auto held = std::make_shared<CommandRequest>(std::move(request));
  if (shell::spawn_task([held, task] { task(std::move(*held)); })) return;
  refuse_file_task(std::move(*held),
                   brim_encrypt::CoreError::io(brim_encrypt::IoError::from_errno(EAGAIN)));
}

}  // namespace

void dispatch_command(CommandRequest request) {
  const std::string& name = request.command;
  if (name == "check_private_key") {
    if (check_private_key())
      request.responder.resolve(nullptr);
    else
      request.responder.reject(nullptr);
    return;
  }
  if (name == "create_new_user") {
    constexpr std::string_view cmd = "create_new_user";
    auto username = read_text_argument(cmd, "username", request);
    if (!username) return request.responder.reject(std::move(username.error()));
    auto password = read_text_argument(cmd, "password", request);
    if (!password) return request.responder.reject(std::move(password.error()));
    auto overwrite = read_flag_argument(cmd, "overwrite", request);
    if (!overwrite) return request.responder.reject(std::move(overwrite.error()));
    if (create_new_user(*username, *password, *overwrite))
      request.responder.resolve(nullptr);
    else
      request.responder.reject(nullptr);
    return;
  }
  if (name == "tauri_encrypt_file") return start_file_task(std::move(request), encrypt_file_task);
  if (name == "tauri_decrypt_file") return start_file_task(std::move(request), decrypt_file_task);
  request.responder.reject("command " + name + " not found");
}

}  // namespace commands
