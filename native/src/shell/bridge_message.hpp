#pragma once
// The text of one page call as the bridge receives it, read into its command name and its
// argument object. Display-free, so it can be tested without a web view.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shell/responder.hpp"

namespace shell {

// Arrays and objects within one message, counted from the message object itself (1). The
// page's calls nest two deep and the built-in interfaces' options a few more.
inline constexpr std::size_t kMaxMessageDepth = 64;

struct BridgeMessage {
  std::string command;
  Json args;
};

// The message, or the text that the call is rejected with. A message nested deeper than
// kMaxMessageDepth is refused before any of it is built into values.
std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text);

}  // namespace shell
