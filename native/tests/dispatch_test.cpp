/*
 * Drives command handling through the same entry points the shell uses: the argument readers,
 * lookup of command names, the check_private_key probe, and file tasks that run after a stop
 * request. Answers come back through a Responder as a resolved flag plus a JSON value, and
 * argument failures are rejections whose value is a string beginning "invalid args `key` for
 * command `name`: ". KeyFolderFixture supplies a key folder for each test, and the stop test runs
 * in a death-test child because the stop stays in force for the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "brim_encrypt/stop.hpp"
#include "commands/arguments.hpp"
#include "commands/dispatch.hpp"
#include "shell/runtime.hpp"
#include "support/capture.hpp"
#include "support/temp_folder.hpp"

using commands::Json;
using testing_support::call;
using testing_support::KeyFolderFixture;

namespace {

// The responder drops every answer, so the readers can be called directly on the request without
// dispatching it. The readers take the command name as their own argument rather than reading it
// from the request.
commands::CommandRequest request_with(Json args) {
  commands::CommandRequest r;
  r.command = "x";
  r.arguments = std::move(args);
  r.responder = shell::Responder([](bool, Json) {});
  return r;
}

}  // namespace

// Each row stores its value under key k. An empty cause means that reader must accept the value,
// so a string passes the text reader and true passes the flag reader.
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
  // A missing key gets its own cause text under the same prefix.
  auto req = request_with(Json::object());
  EXPECT_EQ(commands::read_text_argument("cmd", "k", req).error(),
            Json(prefix + "command cmd missing required key k"));
  // Each reader looks only at the key it is given, so the other key in the object does not affect
  // it.
  auto ok = request_with(Json{{"k", "text"}, {"f", false}});
  EXPECT_EQ(*commands::read_text_argument("cmd", "k", ok), "text");
  EXPECT_EQ(*commands::read_flag_argument("cmd", "f", ok), false);
}

// Lookup is exact: a change of case, a trailing space or an empty name is rejected with "command
// <name> not found".
TEST(Dispatch, UnknownNamesAreRejected) {
  for (std::string name : {"Check_private_key", "check_private_key ", "", "nope"}) {
    auto a = call(name);
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, Json("command " + name + " not found")) << name;
  }
}

// Only the first failing argument is reported. The password of 3 goes unreported because username
// is missing. overwrite is checked only after username and password have been read.
// tauri_decrypt_file reads filePath, then overwrite, then password, and an extra username key is
// never read.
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
  // All argument checks happen before any file work, so none of these calls may create the key
  // folder.
  EXPECT_FALSE(std::filesystem::exists(keys.key_folder())) << "no argument error may touch the key folder";
}

// The answer value is always null, and only the resolved flag reports the result. It is true when
// the key path leads to a file, even an empty one or one reached through a link. It is false for a
// folder or a dangling link, and whatever arguments are passed, even a bare number, make no
// difference.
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

namespace {

// The close comes, then more file tasks are handed over than the pool runs at once, as queued
// ones would start after it.
void close_then_dispatch_file_tasks() {
  namespace fs = std::filesystem;
  using testing_support::read_file;
  KeyFolderFixture keys;
  testing_support::TempFolder files;
  // A user must exist so the encrypt and decrypt calls have keys to work with.
  ASSERT_TRUE(call("create_new_user",
                   Json{{"username", "u"}, {"password", "pw"}, {"overwrite", false}}).resolved);
  // A hardware_concurrency of 8 gives 9 tasks of each command, and an unknown count of 0 still
  // gives 3.
  const unsigned n = std::max(2u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::pair<fs::path, std::string>> inputs;  // encrypted .txt, decrypted .brim
  for (unsigned k = 0; k < n; ++k) {
    // The lengths and fill letters differ by k, so no two inputs have the same content.
    const std::string content(100'000 + k, char('a' + k % 26));
    const fs::path plain = files / ("plain" + std::to_string(k) + ".txt");
    const fs::path sealed = files / ("sealed" + std::to_string(k) + ".txt");
    testing_support::write_file(plain, content);
    testing_support::write_file(sealed, content);
    ASSERT_TRUE(call("tauri_encrypt_file", Json{{"filePath", sealed.string()}, {"overwrite", false}}).resolved);
    inputs.emplace_back(plain, content);
    // The final listing allows only plain*.txt and sealed*.brim, so encryption is expected to
    // replace sealed*.txt with the .brim. That .brim's current bytes become the expected content.
    inputs.emplace_back(fs::path(sealed).replace_extension(".brim"), "");
    inputs.back().second = read_file(inputs.back().first);
  }

  std::mutex mutex;
  std::vector<std::pair<bool, Json>> answers;
  std::string err;
  {
    testing_support::StreamCapture streams;
    // The stop comes before any task is handed over, so every task starts after the close.
    brim_encrypt::request_stop();
    for (const auto& [path, content] : inputs) {
      commands::CommandRequest r;
      r.command = path.extension() == ".txt" ? "tauri_encrypt_file" : "tauri_decrypt_file";
      // One argument object serves both commands. Each command reads only the keys it needs.
      r.arguments = Json{{"filePath", path.string()}, {"overwrite", false}, {"password", "pw"}};
      // Answers may come from pool threads, so they are appended under the mutex.
      r.responder = shell::Responder([&](bool resolved, Json value) {
        std::lock_guard lock(mutex);
        answers.emplace_back(resolved, std::move(value));
      });
      commands::dispatch_command(std::move(r));
    }
    shell::wait_for_tasks();
    std::lock_guard lock(mutex);
    // The lock is still needed here because answers are read after the wait.
    ASSERT_EQ(answers.size(), inputs.size()) << "every call is answered before the wait ends";
    err = streams.err();
  }
  // A stopped task rejects with null rather than with an error text.
  for (const auto& [resolved, value] : answers) {
    EXPECT_FALSE(resolved);
    EXPECT_EQ(value, Json(nullptr));
  }
  std::vector<fs::path> names;
  for (const auto& [path, content] : inputs) {
    EXPECT_EQ(read_file(path), content) << path;
    names.push_back(path.filename());
  }
  std::sort(names.begin(), names.end());
  // Any partial output left in the folder would add a name to the listing and fail this check.
  EXPECT_EQ(testing_support::listing(files.path()), names) << "no output is left";
  const auto count = [&](const std::string& line) {
    std::size_t found = 0;
    // Searching from at + 1 counts every occurrence, and each line ends in a newline, so no two
    // matches can overlap.
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++found;
    return found;
  };
  // Each of the two tagged lines must appear exactly n times, once for each task of one command.
  EXPECT_EQ(count("[src\\main:33] err = \"Stopped because the program is closing\"\n"), n) << err;
  EXPECT_EQ(count("[src\\main:53] err = \"Stopped because the program is closing\"\n"), n) << err;
}

}  // namespace

// The stop lasts for the rest of the process, so the close happens in a child.
TEST(DispatchDeathTest, FileTasksAfterTheCloseStopAnswerAndKeepTheirInputs) {
  // The threadsafe style runs the child as a fresh process, so it does not inherit a pool that has
  // already started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation inside the child is reported to the parent only through exit code 1,
  // which the parent's check against code 0 then catches.
  EXPECT_EXIT(
      {
        close_then_dispatch_file_tasks();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}
