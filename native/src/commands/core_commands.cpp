#include "commands/core_commands.hpp"

#include "commands/arguments.hpp"

namespace commands {

bool create_new_user(std::string_view, std::string_view, bool) { return false; }

void encrypt_file_task(CommandRequest request) {
  constexpr std::string_view cmd = "tauri_encrypt_file";
  auto path = read_text_argument(cmd, "filePath", request);
  if (!path) return request.responder.reject(std::move(path.error()));
  auto overwrite = read_flag_argument(cmd, "overwrite", request);
  if (!overwrite) return request.responder.reject(std::move(overwrite.error()));
  request.responder.reject("command tauri_encrypt_file is not available yet");
}

void decrypt_file_task(CommandRequest request) {
  constexpr std::string_view cmd = "tauri_decrypt_file";
  auto path = read_text_argument(cmd, "filePath", request);
  if (!path) return request.responder.reject(std::move(path.error()));
  auto overwrite = read_flag_argument(cmd, "overwrite", request);
  if (!overwrite) return request.responder.reject(std::move(overwrite.error()));
  auto password = read_text_argument(cmd, "password", request);
  if (!password) return request.responder.reject(std::move(password.error()));
  request.responder.reject("command tauri_decrypt_file is not available yet");
}

}  // namespace commands
