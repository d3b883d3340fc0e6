#pragma once
#include <expected>
#include <string_view>

#include "commands/command_request.hpp"

namespace commands {

// The named argument `key` of `request`, or the rejection value (a JSON string) that says
// why it is missing or of the wrong kind. Texts are views into the request.
std::expected<std::string_view, Json> read_text_argument(std::string_view command,
                                                         std::string_view key,
                                                         const CommandRequest& request);
std::expected<bool, Json> read_flag_argument(std::string_view command, std::string_view key,
                                             const CommandRequest& request);

}  // namespace commands
