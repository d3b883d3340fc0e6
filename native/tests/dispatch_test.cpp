#include <gtest/gtest.h>

#include <filesystem>

#include "commands/arguments.hpp"
#include "commands/dispatch.hpp"
#include "support/temp_folder.hpp"

using commands::Json;
using testing_support::call;
using testing_support::KeyFolderFixture;

namespace {

commands::CommandRequest request_with(Json args) {
  commands::CommandRequest r;
  r.command = "x";
  r.arguments = std::move(args);
  r.responder = shell::Responder([](bool, Json) {});
  return r;
}

}  // namespace

TEST(ArgumentReaders, RejectionTexts) {
  struct Row { Json value; std::string text_cause; std::string flag_cause; };
  const std::vector<Row> rows = {
      {Json(nullptr), "invalid type: null, expected a borrowed string", "invalid type: null, expected a boolean"},
      {Json(true), "invalid type: boolean `true`, expected a borrowed string", ""},
      {Json(5), "invalid type: integer `5`, expected a borrowed string", "invalid type: integer `5`, expected a boolean"},
      {Json(-7), "invalid type: integer `-7`, expected a borrowed string", "invalid type: integer `-7`, expected a boolean"},
      {Json(1.5), "invalid type: floating point `1.5`, expected a borrowed string", "invalid type: floating point `1.5`, expected a boolean"},
      {Json("a\"b"), "", "invalid type: string \"a\\\"b\", expected a boolean"},
      // Quoted as the diagnostic lines quote, not as the JSON writer would.
      {Json(std::string("\0\x01\b\f\x7F\u200B\tok", 11)), "",
       "invalid type: string \"\\0\\u{1}\\u{8}\\u{c}\\u{7f}\\u{200b}\\tok\", expected a boolean"},
      {Json::array({1}), "invalid type: sequence, expected a borrowed string", "invalid type: sequence, expected a boolean"},
      {Json::object({{"k", 1}}), "invalid type: map, expected a borrowed string", "invalid type: map, expected a boolean"},
  };
  const std::string prefix = "invalid args `k` for command `cmd`: ";
  for (const auto& r : rows) {
    auto req = request_with(Json{{"k", r.value}});
    auto text = commands::read_text_argument("cmd", "k", req);
    auto flag = commands::read_flag_argument("cmd", "k", req);
    if (r.text_cause.empty()) {
      EXPECT_TRUE(text) << r.value;
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), Json(prefix + r.text_cause));
    }
    if (r.flag_cause.empty()) {
      EXPECT_TRUE(flag) << r.value;
    } else {
      ASSERT_FALSE(flag);
      EXPECT_EQ(flag.error(), Json(prefix + r.flag_cause));
    }
  }
  auto req = request_with(Json::object());
  EXPECT_EQ(commands::read_text_argument("cmd", "k", req).error(),
            Json(prefix + "command cmd missing required key k"));
  auto ok = request_with(Json{{"k", "text"}, {"f", false}});
  EXPECT_EQ(*commands::read_text_argument("cmd", "k", ok), "text");
  EXPECT_EQ(*commands::read_flag_argument("cmd", "f", ok), false);
}

TEST(Dispatch, UnknownNamesAreRejected) {
  for (std::string name : {"Check_private_key", "check_private_key ", "", "nope"}) {
    auto a = call(name);
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, Json("command " + name + " not found")) << name;
  }
}

TEST(Dispatch, ArgumentsAreReadInOrderAndTheFirstFailureAnswers) {
  KeyFolderFixture keys;
  struct Row { std::string command; Json args; std::string expected; };
  const std::vector<Row> rows = {
      {"create_new_user", Json{{"password", 3}},
       "invalid args `username` for command `create_new_user`: command create_new_user missing required key username"},
      {"create_new_user", Json{{"username", nullptr}},
       "invalid args `username` for command `create_new_user`: invalid type: null, expected a borrowed string"},
      {"create_new_user", Json{{"username", "u"}, {"password", "p"}, {"overwrite", "false"}},
       "invalid args `overwrite` for command `create_new_user`: invalid type: string \"false\", expected a boolean"},
      {"create_new_user", Json{{"username", "u"}, {"password", "p"}, {"overwrite", 0}},
       "invalid args `overwrite` for command `create_new_user`: invalid type: integer `0`, expected a boolean"},
      {"tauri_encrypt_file", Json{{"overwrite", false}},
       "invalid args `filePath` for command `tauri_encrypt_file`: command tauri_encrypt_file missing required key filePath"},
      {"tauri_decrypt_file", Json::object(),
       "invalid args `filePath` for command `tauri_decrypt_file`: command tauri_decrypt_file missing required key filePath"},
      {"tauri_decrypt_file", Json{{"filePath", "/x"}, {"overwrite", false}, {"username", "extra"}},
       "invalid args `password` for command `tauri_decrypt_file`: command tauri_decrypt_file missing required key password"},
  };
  for (const auto& r : rows) {
    auto a = call(r.command, r.args);
    EXPECT_FALSE(a.resolved) << r.command;
    EXPECT_EQ(a.value, Json(r.expected));
  }
  EXPECT_FALSE(std::filesystem::exists(keys.key_folder())) << "no argument error may touch the key folder";
}

TEST(Dispatch, CheckPrivateKey) {
  namespace fs = std::filesystem;
  KeyFolderFixture keys;
  const fs::path folder = keys.key_folder();
  const fs::path key = folder / "private.key";
  auto check = [](Json args = Json::object()) {
    auto a = call("check_private_key", std::move(args));
    EXPECT_EQ(a.value, Json(nullptr));
    return a.resolved;
  };
  EXPECT_FALSE(check()) << "no key folder";
  fs::create_directories(key);
  EXPECT_FALSE(check()) << "a folder named private.key";
  fs::remove(key);
  testing_support::write_file(key, "");
  EXPECT_TRUE(check()) << "an empty file counts";
  EXPECT_TRUE(check(Json{{"anything", Json::array({1, 2})}})) << "arguments are never looked at";
  EXPECT_TRUE(check(Json(42)));
  fs::rename(key, folder / "target");
  fs::create_symlink(folder / "target", key);
  EXPECT_TRUE(check()) << "a link to a file";
  fs::remove(folder / "target");
  EXPECT_FALSE(check()) << "a dangling link";
}
