/*
 * Runs the encryption core for the page's commands and turns each outcome into the call's answer.
 * The file tasks read their arguments and call the core through a body that prints a failure's
 * diagnostic line and yields an optional record. answer_with_record then resolves the call with
 * the record's JSON or rejects it. give_answer empties the request's name and arguments before
 * answering, so argument views must be used up before it runs.
 */
#include "commands/core_commands.hpp"

#include <exception>
#include <optional>
#include <string>

#include "app/streams.hpp"
#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "commands/arguments.hpp"
#include "commands/diagnostics.hpp"

namespace commands {

namespace {

// Fixed positions of the diagnostic lines, one per command.
constexpr int kEncryptLine = 33;
// Each command's diagnostic line carries its own fixed number, which report_failure prints after
// "[src\main:".
constexpr int kDecryptLine = 53;
constexpr int kCreateUserLine = 65;

// Header fields of every file the program writes.
constexpr std::uint16_t kHeaderVersion = 1;
constexpr std::string_view kHeaderUserName = "undefined";

std::optional<brim_encrypt::FileDisplay> tauri_encrypt_file(std::string_view file_path,
                                                            bool overwrite) {
  auto result = brim_encrypt::encrypt_file(file_path, overwrite, kHeaderVersion, kHeaderUserName);
  if (!result) {
    report_failure(kEncryptLine, result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

std::optional<brim_encrypt::FileDisplay> tauri_decrypt_file(std::string_view file_path,
                                                            bool overwrite,
                                                            std::string_view password) {
  auto result = brim_encrypt::decrypt_file(file_path, overwrite, password);
  if (!result) {
    report_failure(kDecryptLine, result.error());
    return std::nullopt;
  }
  // Only a successful decryption prints a line on standard output; a successful encryption prints
  // nothing.
  std::string line(file_path);
  line += " successful decrypted\n";
  app::write_stdout(line);
  return std::move(*result);
}

// The request's name and arguments go before the answer; the responder stays for it.
void give_answer(CommandRequest& request, bool resolved, Json value) {
  // The command name is cleared too, so a caller that needs it, as refuse_file_task does, must
  // read it before this call.
  request.command.clear();
  request.arguments = Json();
  if (resolved)
    request.responder.resolve(std::move(value));
  else
    request.responder.reject(std::move(value));
}

// Runs a body and answers the request: the record as JSON, null when the core failed. A body
// that throws ends only its own call, which is rejected like a core failure.
template <typename Body>
void answer_with_record(CommandRequest& request, int line, Body&& body) {
  std::optional<brim_encrypt::FileDisplay> record;
  try {
    record = body();
  } catch (const std::exception& e) {
    report_failure(line, brim_encrypt::CoreError::message(std::string("unexpected failure: ") + e.what()));
  } catch (...) {
    report_failure(line, brim_encrypt::CoreError::message("unexpected failure"));
  }
  std::optional<Json> answer;
  // The rejection starts as null, so a body that failed or threw is rejected with null, while a
  // record that cannot become JSON is rejected with its conversion error.
  std::optional<Json> rejection = Json(nullptr);
  if (record) {
    auto json = record->to_json();
    if (json)
      answer = std::move(*json);
    else
      rejection = Json(json.error());
  }
  if (answer)
    give_answer(request, true, std::move(*answer));
  else
    give_answer(request, false, std::move(*rejection));
}

}  // namespace

bool create_new_user(std::string_view, std::string_view password, bool overwrite) {
  // Only the overwrite flag and the password reach generate_keys; the username argument is not
  // read.
  auto keys = brim_encrypt::generate_keys(overwrite, password);
  if (!keys) {
    report_failure(kCreateUserLine, keys.error());
    return false;
  }
  return true;  // the key pair is released here, unused
}

void encrypt_file_task(CommandRequest request) {
  constexpr std::string_view cmd = "tauri_encrypt_file";
  auto path = read_text_argument(cmd, "filePath", request);
  // Argument errors are answered here directly, with no core call and no diagnostic line.
  if (!path) return request.responder.reject(std::move(path.error()));
  auto overwrite = read_flag_argument(cmd, "overwrite", request);
  if (!overwrite) return request.responder.reject(std::move(overwrite.error()));
  // The lambda captures the path view and the flag by reference; answer_with_record calls it
  // before give_answer clears the arguments, so the view into filePath is still valid when used.
  answer_with_record(request, kEncryptLine, [&] { return tauri_encrypt_file(*path, *overwrite); });
}

void decrypt_file_task(CommandRequest request) {
  constexpr std::string_view cmd = "tauri_decrypt_file";
  auto path = read_text_argument(cmd, "filePath", request);
  if (!path) return request.responder.reject(std::move(path.error()));
  auto overwrite = read_flag_argument(cmd, "overwrite", request);
  if (!overwrite) return request.responder.reject(std::move(overwrite.error()));
  auto password = read_text_argument(cmd, "password", request);
  if (!password) return request.responder.reject(std::move(password.error()));
  answer_with_record(request, kDecryptLine,
                     [&] { return tauri_decrypt_file(*path, *overwrite, *password); });
}

void refuse_file_task(CommandRequest request, const brim_encrypt::CoreError& error) {
  // Any command name other than the decrypt command is reported on the encrypt line.
  report_failure(request.command == "tauri_decrypt_file" ? kDecryptLine : kEncryptLine, error);
  give_answer(request, false, Json(nullptr));
}

}  // namespace commands
