/*
 * Checks read_bridge_message, which turns the page's JSON text into a command name and an argument
 * object. The page's argument key order is kept, and missing args become an empty object. Each
 * malformed message gets one of three fixed rejection texts. Arrays and objects may nest at most
 * 64 levels, and deeper input is refused even when it is huge or never closed.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/bridge_message.hpp"

using shell::Json;
using shell::read_bridge_message;

namespace {

// A call whose filePath is `levels` arrays deep, so the whole message nests levels + 2.
std::string nested_call(std::size_t levels, bool closed = true) {
  // Depth is the outer object plus the args object plus `levels` arrays. So nested_call(62) nests
  // 64, the deepest accepted, and 63 nests 65, which is refused. With closed false, the text ends
  // right after the opening brackets.
  return R"({"cmd":"tauri_encrypt_file","args":{"filePath":)" + std::string(levels, '[') +
         (closed ? std::string(levels, ']') + R"(,"overwrite":false}})" : "");
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Rejections are compared by their exact text.
const std::string kTooDeep = "a bridge message may nest at most 64 levels of arrays and objects";

}  // namespace

TEST(BridgeMessage, ReadsCommandAndArguments) {
  auto m = read_bridge_message(R"({"cmd":"tauri_encrypt_file","args":{"filePath":"/a","overwrite":false}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->command, "tauri_encrypt_file");
  // The page's key order is kept.
  EXPECT_EQ(m->args.dump(), R"({"filePath":"/a","overwrite":false})");

  auto bare = read_bridge_message(R"({"cmd":"check_private_key"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->args, Json::object());
}

TEST(BridgeMessage, RejectionTexts) {
  const std::string no_command = "a bridge message is an object with a command name";
  const std::string bad_args = "the arguments of a call are one JSON object";
  struct Row { std::string name, text, rejection; };
  // In the objects row, args is the first of 64 nested objects, which with the outer object makes
  // 65 levels, one past the limit. The 65 closing braces close every object.
  const std::vector<Row> rows = {
      {"not JSON", "{cmd", no_command},
      {"not an object", "[1]", no_command},
      {"no command", R"({"args":{}})", no_command},
      {"command not a text", R"({"cmd":1})", no_command},
      {"arguments not an object", R"({"cmd":"x","args":[]})", bad_args},
      {"one level too deep", nested_call(63), kTooDeep},
      {"objects count as levels", R"({"cmd":"x","args":)" + repeat(R"({"a":)", 64) + "0" +
                                      std::string(65, '}'), kTooDeep},
      {"100,000 arrays", nested_call(100'000), kTooDeep},
      // Refused by depth before the parser reaches the missing end.
      {"100,000 arrays, never closed", nested_call(100'000, false), kTooDeep},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = read_bridge_message(r.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), r.rejection);
  }
}

TEST(BridgeMessage, TheDeepestAcceptedMessageIsRead) {
  auto m = read_bridge_message(nested_call(62));
  ASSERT_TRUE(m) << m.error();
  const Json* v = &m->args["filePath"];
  std::size_t levels = 0;
  // The loop walks each array's first element. The innermost array is empty, so it ends the loop
  // without being counted, hence levels + 1 equals the 62 arrays.
  for (; v->is_array() && !v->empty(); v = &v->front()) ++levels;
  EXPECT_EQ(levels + 1, 62u);
}
