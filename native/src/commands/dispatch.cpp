#include "commands/dispatch.hpp"

#include <filesystem>
#include <system_error>

#include "brim_encrypt/utility/key_folder.hpp"
#include "commands/arguments.hpp"
#include "commands/core_commands.hpp"
#include "shell/runtime.hpp"

namespace commands {

bool check_private_key() {
  auto folder = brim_encrypt::utility::get_default_path(app::BaseDirectory::AppConfig);
  // An unresolvable key folder means no profile can be found: the page stays on its first screen.
  if (!folder) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*folder / "private.key", ec);
}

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
  if (name == "tauri_encrypt_file") {
    shell::spawn_task([r = std::move(request)]() mutable { encrypt_file_task(std::move(r)); });
    return;
  }
  if (name == "tauri_decrypt_file") {
    shell::spawn_task([r = std::move(request)]() mutable { decrypt_file_task(std::move(r)); });
    return;
  }
  request.responder.reject("command " + name + " not found");
}

}  // namespace commands
