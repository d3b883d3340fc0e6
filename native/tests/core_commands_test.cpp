/*
 * Runs page commands through commands::dispatch_command against one key profile, created once for
 * the whole suite. It checks each answer and what the commands write to standard output and error.
 * Successes answer with a file record. Core failures write one error line and reject with null,
 * while argument errors reject with a text and write nothing. Concurrent calls each get exactly
 * one answer, and their lines are never mixed. Sixteen large files stay within a thread bound.
 * Commands keep working when standard output and error are a broken pipe or closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <future>
#include <set>
#include <sstream>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "commands/dispatch.hpp"
#include "support/capture.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using commands::Json;
using testing_support::Answer;
using testing_support::call;
using testing_support::KeyFolderFixture;
using testing_support::read_file;
using testing_support::StreamCapture;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// This is the exact standard-error line each decryption writes when it loads the private key.
// Decryption errors below are expected to follow it.
const std::string kLoadKey = "[src\\brim_encrypt\\mod:66] \"Load key\" = \"Load key\"\n";

// One profile for the whole program: key creation is slow.
class CoreCommands : public ::testing::Test {
 protected:
  // The profile fixture is held in a static so it outlives every test's temporary folder. Creating
  // the user with an empty name and password "secret" must resolve with null and write nothing,
  // and every decryption below depends on that password.
  static void SetUpTestSuite() {
    keys_ = new KeyFolderFixture;
    StreamCapture quiet;
    Answer a = call("create_new_user", Json{{"username", ""}, {"password", "secret"}, {"overwrite", false}});
    ASSERT_TRUE(a.resolved);
    ASSERT_EQ(a.value, Json(nullptr));
    ASSERT_EQ(quiet.err(), "");
    ASSERT_EQ(quiet.out(), "");
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static KeyFolderFixture* keys_;
  // Each test gets a fresh folder for its input and output files.
  TempFolder files_;
};
KeyFolderFixture* CoreCommands::keys_ = nullptr;

// With overwrite false, an output that already exists makes the command fail instead of being
// replaced.
Json encrypt_args(const fs::path& p) { return Json{{"filePath", p.string()}, {"overwrite", false}}; }
Json decrypt_args(const fs::path& p, const std::string& password) {
  return Json{{"filePath", p.string()}, {"overwrite", false}, {"password", password}};
}

}  // namespace

TEST_F(CoreCommands, EncryptAndDecryptAnswerWithTheRecord) {
  const fs::path plain = files_ / "report.txt";
  write_file(plain, "some words");
  {
    StreamCapture s;
    Answer a = call("tauri_encrypt_file", encrypt_args(plain));
    ASSERT_TRUE(a.resolved) << a.value;
    // The dumped texts are compared, so key order (filename, path, status) is part of the check.
    // Status is true after encryption here, and false after decryption further down.
    EXPECT_EQ(a.value.dump(), Json({{"filename", "report.brim"},
                                    {"path", (files_ / "report.brim").string()},
                                    {"status", true}}).dump());
    EXPECT_EQ(s.out(), "");
    EXPECT_EQ(s.err(), "");
  }
  {
    StreamCapture s;
    const std::string sent = (files_ / "report.brim").string();
    std::string out_at_answer;
    // The success line must be out before the answer is given.
    auto promise = std::make_shared<std::promise<Answer>>();
    commands::CommandRequest r;
    r.command = "tauri_decrypt_file";
    r.arguments = decrypt_args(sent, "secret");
    r.responder = shell::Responder([&, promise](bool ok, Json v) {
      out_at_answer = s.out();
      promise->set_value(Answer{ok, std::move(v)});
    });
    commands::dispatch_command(std::move(r));
    Answer a = promise->get_future().get();
    ASSERT_TRUE(a.resolved) << a.value << s.err();
    EXPECT_EQ(a.value["status"], Json(false));
    EXPECT_EQ(a.value["filename"], Json("report.txt"));
    // The success line is the path as sent, followed by " successful decrypted".
    EXPECT_EQ(out_at_answer, sent + " successful decrypted\n");
    EXPECT_EQ(s.err(), kLoadKey);
  }
  EXPECT_EQ(read_file(plain), "some words");
}

TEST_F(CoreCommands, FailuresWriteOneLineAndRejectWithNull) {
  const fs::path plain = files_ / "a.txt";
  write_file(plain, "x");
  // The setup makes two collisions. a.txt is encrypted and then rewritten, so encrypting it again
  // meets a.brim. b.txt is encrypted and then recreated, so decrypting b.brim meets b.txt.
  ASSERT_TRUE(call("tauri_encrypt_file", encrypt_args(plain)).resolved);
  write_file(plain, "again");  // its output a.brim exists now
  write_file(files_ / "b.txt", "b");
  ASSERT_TRUE(call("tauri_encrypt_file", encrypt_args(files_ / "b.txt")).resolved);
  write_file(files_ / "b.txt", "in the way");

  struct Row { std::string command; Json args; std::string err; };
  // Each failure writes exactly one error line, after the "Load key" line for decryptions.
  // create_new_user fails here because the suite set-up already stored keys and overwrite is
  // false.
  const std::vector<Row> rows = {
      {"tauri_encrypt_file", encrypt_args(files_ / "missing"), "[src\\main:33] err = \"No file found\"\n"},
      {"tauri_encrypt_file", encrypt_args(plain), "[src\\main:33] err = \"Couldn't create new file\"\n"},
      {"tauri_decrypt_file", decrypt_args(files_ / "a.brim", "wrong"),
       kLoadKey + "[src\\main:53] err = \"Unable to decrypt the data\"\n"},
      {"tauri_decrypt_file", decrypt_args(files_ / "b.brim", "secret"),
       kLoadKey + "[src\\main:53] err = Custom {\n    kind: AlreadyExists,\n"
                  "    error: \"This file already exists. \",\n}\n"},
      {"create_new_user", Json{{"username", "u"}, {"password", "p"}, {"overwrite", false}},
       "[src\\main:65] err = \"Unable to store the keys.\"\n"},
  };
  for (const auto& r : rows) {
    StreamCapture s;
    Answer a = call(r.command, r.args);
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, Json(nullptr));
    EXPECT_EQ(s.err(), r.err);
    EXPECT_EQ(s.out(), "");
  }
  // The failed calls left every existing file as it was.
  EXPECT_EQ(read_file(plain), "again");
  EXPECT_EQ(read_file(files_ / "b.txt"), "in the way");
  EXPECT_TRUE(fs::exists(files_ / "b.brim"));
}

TEST_F(CoreCommands, ArgumentErrorsWriteNothing) {
  StreamCapture s;
  // A missing password is an argument error. It rejects with a text rather than null, and, unlike
  // core failures, writes nothing to either stream.
  Answer a = call("tauri_decrypt_file", Json{{"filePath", (files_ / "x.brim").string()}, {"overwrite", false}});
  EXPECT_FALSE(a.resolved);
  EXPECT_TRUE(a.value.is_string());
  Answer b = call("tauri_decrypt_file", Json::object());
  EXPECT_NE(b.value.get<std::string>().find("`filePath`"), std::string::npos);
  EXPECT_EQ(s.err(), "");
  EXPECT_EQ(s.out(), "");
}

// The password reaches the core exactly as given: " secret " with its blanks fails, and only
// "secret" succeeds.
TEST_F(CoreCommands, PasswordReachesTheCoreWithItsBlanks) {
  const fs::path plain = files_ / "p.txt";
  write_file(plain, "p");
  ASSERT_TRUE(call("tauri_encrypt_file", encrypt_args(plain)).resolved);
  StreamCapture s;
  EXPECT_FALSE(call("tauri_decrypt_file", decrypt_args(files_ / "p.brim", " secret ")).resolved);
  EXPECT_TRUE(call("tauri_decrypt_file", decrypt_args(files_ / "p.brim", "secret")).resolved);
}

TEST_F(CoreCommands, ConcurrentCallsEachGetOneAnswerAndLinesDoNotMix) {
  constexpr int kFiles = 8;
  // The eight files have distinct sizes (1000 + k) and distinct letters ('a' + k).
  for (int k = 0; k < kFiles; ++k) write_file(files_ / ("f" + std::to_string(k) + ".txt"), std::string(1000 + k, 'a' + k));
  StreamCapture s;
  std::vector<std::future<Answer>> answers;
  // Each call gets its own promise. All sixteen are started before any future is read, so the
  // calls can overlap.
  auto start = [&](std::string command, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    commands::CommandRequest r;
    r.command = std::move(command);
    r.arguments = std::move(args);
    r.responder = shell::Responder([promise](bool ok, Json v) { promise->set_value(Answer{ok, std::move(v)}); });
    commands::dispatch_command(std::move(r));
  };
  for (int k = 0; k < kFiles; ++k) {
    start("tauri_encrypt_file", encrypt_args(files_ / ("f" + std::to_string(k) + ".txt")));
    start("tauri_encrypt_file", encrypt_args(files_ / ("none" + std::to_string(k))));
  }
  int resolved = 0;
  // Only the eight existing files resolve. The eight missing ones must each leave one whole,
  // unmixed "No file found" line.
  for (auto& f : answers) resolved += f.get().resolved ? 1 : 0;
  EXPECT_EQ(resolved, kFiles);
  std::istringstream lines(s.err());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, "[src\\main:33] err = \"No file found\"");
    ++count;
  }
  EXPECT_EQ(count, kFiles);
}

// The process's thread count, as the kernel reports it.
int thread_count() {
  // This reads the kernel's Threads: line. substr(8) skips the eight characters of "Threads:", and
  // std::stoi skips the blanks after it. The function returns -1 if the line is missing.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(CoreCommands, SixteenLargeFileCommandsShareOnePoolOfBlockThreads) {
  // Each file is a few batches both ways, so that every command hands work to the pool.
  constexpr int kFiles = 16;
  // Each file is two full encryption batches of 245-byte chunks plus one byte, so it also spans a
  // partial third batch. The extra k bytes make every file's size different.
  const std::size_t size = 2 * brim_encrypt::ENCRYPT_BATCH_CHUNKS * 245 + 1;
  std::vector<std::string> contents;
  for (int k = 0; k < kFiles; ++k) {
    std::string c(size + static_cast<std::size_t>(k), '\0');
    // Adding k to the byte pattern gives each file different content, so a mixed-up output would
    // fail the comparison below.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>((i * 131 + k) % 251);
    write_file(files_ / ("big" + std::to_string(k) + ".dat"), c);
    contents.push_back(std::move(c));
  }
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  const int before = thread_count();
  // The sampler polls every 2 ms, so peak is a sampled maximum, and a spike between two samples
  // can be missed.
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto run_all = [&](const std::string& command) {
    StreamCapture quiet;
    std::vector<std::future<Answer>> answers;
    for (int k = 0; k < kFiles; ++k) {
      auto promise = std::make_shared<std::promise<Answer>>();
      answers.push_back(promise->get_future());
      commands::CommandRequest r;
      r.command = command;
      const fs::path base = files_ / ("big" + std::to_string(k));
      r.arguments = command == "tauri_encrypt_file" ? encrypt_args(base.string() + ".dat")
                                                    : decrypt_args(base.string() + ".brim", "secret");
      r.responder = shell::Responder([promise](bool ok, Json v) { promise->set_value(Answer{ok, std::move(v)}); });
      commands::dispatch_command(std::move(r));
    }
    int resolved = 0;
    for (auto& f : answers) resolved += f.get().resolved ? 1 : 0;
    return resolved;
  };
  EXPECT_EQ(run_all("tauri_encrypt_file"), kFiles);
  // exchange(0) resets the peak so the decryption run is measured on its own.
  const int peak_encrypting = peak.exchange(0);
  EXPECT_EQ(run_all("tauri_decrypt_file"), kFiles);
  const int peak_decrypting = peak.load();
  sampling = false;
  sampler.join();
  for (int k = 0; k < kFiles; ++k)
    EXPECT_TRUE(read_file(files_ / ("big" + std::to_string(k) + ".dat")) == contents[k]) << k;

  // The commands' own workers, the block threads once for all of them, and a few of GLib's
  // own; a pool per command would add its threads for each command running.
  const int workers = static_cast<int>(std::thread::hardware_concurrency());
  const int block = static_cast<int>(brim_encrypt::block_pool_threads());
  // The bound is the threads present before, plus one command worker per hardware thread, plus the
  // block pool's threads once, plus three more for GLib.
  const int bound = before + workers + block + 3;
  EXPECT_LE(peak_encrypting, bound) << "before " << before;
  // The password derivation runs on the command's own worker and starts no thread.
  EXPECT_LE(peak_decrypting, bound) << "before " << before;
}

TEST_F(CoreCommands, ClosedOrMissingStreamsChangeNothingElse) {
  // The program ignores SIGPIPE so that a reader that went away costs only the line.
  auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  // These are saved copies of descriptors 1 and 2, used to put them back after each mode.
  const int saved_out = dup(1), saved_err = dup(2);
  int dead[2];
  ASSERT_EQ(pipe(dead), 0);
  close(dead[0]);  // nobody reads: writes fail with EPIPE
  // In mode 0 both streams go to a pipe whose read end is closed. In mode 1 descriptors 1 and 2
  // are closed altogether. Either way the answers must be as usual.
  for (int mode = 0; mode < 2; ++mode) {
    if (mode == 0) {
      dup2(dead[1], 1);
      dup2(dead[1], 2);
    } else {
      close(1);
      close(2);
    }
    const fs::path plain = files_ / ("s" + std::to_string(mode) + ".txt");
    write_file(plain, "data");
    Answer missing = call("tauri_encrypt_file", encrypt_args(files_ / "absent"));
    Answer enc = call("tauri_encrypt_file", encrypt_args(plain));
    // This decrypts the file that was just encrypted in the same mode.
    Answer dec = call("tauri_decrypt_file",
                      decrypt_args(files_ / ("s" + std::to_string(mode) + ".brim"), "secret"));
    // The streams are restored before the expectations, so test failures can still be printed.
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    EXPECT_FALSE(missing.resolved);
    EXPECT_TRUE(enc.resolved) << enc.value;
    EXPECT_TRUE(dec.resolved) << dec.value;
    EXPECT_EQ(read_file(plain), "data");
  }
  close(dead[1]);
  close(saved_out);
  close(saved_err);
  // Puts back whatever SIGPIPE disposition was in place before the test.
  std::signal(SIGPIPE, old_handler);
}
