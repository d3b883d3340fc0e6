#pragma once
#include <optional>
#include <string_view>

#include "brim_encrypt/core_error.hpp"
#include "commands/command_request.hpp"

namespace commands {

// The command bodies that call the encryption core. They print a failure's diagnostic
// line themselves; the caller only learns success or failure.
bool create_new_user(std::string_view username, std::string_view password, bool overwrite);

// The detached tasks of the two file commands: read the arguments, run the body, answer.
void encrypt_file_task(CommandRequest request);
void decrypt_file_task(CommandRequest request);

// Answers a file command whose task could not be started as a failed call of that command:
// its diagnostic line with `error`, then a rejection with null.
void refuse_file_task(CommandRequest request, const brim_encrypt::CoreError& error);

}  // namespace commands
