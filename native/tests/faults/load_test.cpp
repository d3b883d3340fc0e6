// 64 file commands at once through the dispatcher, round after round: encryptions and
// decryptions of different files with a few failures among them. Every call is answered
// exactly once, every file round-trips, no line on either stream is mixed with another, and
// the heap does not grow from round to round.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "commands/dispatch.hpp"
#include "faults/harness.hpp"
#include "support/capture.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using commands::Json;
using testing_support::read_file;
using testing_support::StreamCapture;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// Each round encrypts one set's 26 plain files and decrypts the other set's 26 .brim files, so 52
// calls are meant to succeed and the rest to fail.
constexpr int kPairs = 26;  // files per set; the two sets swap roles every round
constexpr int kOdd = 4;     // of each failing kind
// 2 × 26 + 3 × 4 = 64: one encryption and one decryption per pair, plus the three failing kinds
// four times each.
constexpr int kCalls = 2 * kPairs + 3 * kOdd;
static_assert(kCalls == 64);

// The standard-error records a round may produce; records() matches them as whole prefixes, so two
// lines written into each other show up as a stray.
const std::string kLoadKey = "[src\\brim_encrypt\\mod:66] \"Load key\" = \"Load key\"\n";
const std::string kWrongPassword = "[src\\main:53] err = \"Unable to decrypt the data\"\n";
const std::string kNoFile = "[src\\main:33] err = \"No file found\"\n";
const std::string kExists =
    "[src\\main:53] err = Custom {\n    kind: AlreadyExists,\n"
    "    error: \"This file already exists. \",\n}\n";

// One dispatched command with its arguments, kept so that a failed expectation can print what was
// called.
struct Call {
  std::string command;
  Json arguments;
};

// Overwrite stays false on every call, which is what makes decrypting a clash file fail while its
// clash .txt exists.
Json encrypt_args(const fs::path& p) { return Json{{"filePath", p.string()}, {"overwrite", false}}; }
Json decrypt_args(const fs::path& p, const std::string& password) {
  return Json{{"filePath", p.string()}, {"overwrite", false}, {"password", password}};
}

// Splits `text` into the records it must consist of, whole; the count of each.
std::map<std::string, int> records(std::string_view text, const std::vector<std::string>& kinds,
                                   std::string& stray) {
  // Greedy matching from the front: each step takes the first kind the remaining text starts with;
  // matching stops at the first place no kind begins, and stray is set from the text there.
  std::map<std::string, int> counts;
  while (!text.empty()) {
    bool found = false;
    for (const auto& k : kinds)
      if (text.starts_with(k)) {
        ++counts[k];
        text.remove_prefix(k.size());
        found = true;
        break;
      }
    if (!found) {
      stray = std::string(text.substr(0, text.find('\n') + 1));
      break;
    }
  }
  return counts;
}

// glibc's count of bytes in allocated heap blocks.
std::size_t heap_in_use() { return mallinfo2().uordblks; }
// ru_maxrss is a peak in KiB, so it can only grow across rounds.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(Load, SixtyFourConcurrentFileCommandsRoundAfterRound) {
  testing_support::KeyFolderFixture keys;
  TempFolder files;
  {
    // Keeps the key creation's output out of the round's captured streams.
    StreamCapture quiet;
    auto a = testing_support::call("create_new_user",
                                   Json{{"username", ""}, {"password", "secret"}, {"overwrite", false}});
    ASSERT_TRUE(a.resolved);
  }
  // Set 0 starts plain, set 1 encrypted; sizes from empty to ~30 KB, chunk edges included.
  std::vector<std::string> plain[2];
  for (int set = 0; set < 2; ++set)
    for (int i = 0; i < kPairs; ++i) {
      // Seed 100 * set + i gives every file its own bytes; e.g. set 0, i 0 gives 0 bytes (the
      // empty file), set 1, i 0 gives 13, set 0, i 2 gives 15838.
      const std::size_t size = i == 1 ? 245 : (static_cast<std::size_t>(i) * 7919 + set * 13) % 30000;
      plain[set].push_back(faults::random_bytes(size, 100 * set + i));
      write_file(files / ("f" + std::to_string(set) + "-" + std::to_string(i) + ".dat"),
                 plain[set].back());
    }
  auto plain_path = [&](int set, int i) {
    return files / ("f" + std::to_string(set) + "-" + std::to_string(i) + ".dat");
  };
  auto brim_path = [&](int set, int i) {
    return files / ("f" + std::to_string(set) + "-" + std::to_string(i) + ".brim");
  };
  // Failing calls: wrong password, missing file, output already there.
  for (int i = 0; i < kOdd; ++i) {
    write_file(files / ("locked" + std::to_string(i) + ".txt"), "kept " + std::to_string(i));
    write_file(files / ("clash" + std::to_string(i) + ".txt"), "x");
  }
  {
    // Set 1 starts encrypted, and the locked and clash files get .brim outputs; encryption removes
    // its input, so clash .txt is written again to make the later decryption find its output name
    // taken.
    StreamCapture quiet;
    std::vector<fs::path> to_encrypt;
    for (int i = 0; i < kPairs; ++i) to_encrypt.push_back(plain_path(1, i));
    for (int i = 0; i < kOdd; ++i) {
      to_encrypt.push_back(files / ("locked" + std::to_string(i) + ".txt"));
      to_encrypt.push_back(files / ("clash" + std::to_string(i) + ".txt"));
    }
    for (const auto& p : to_encrypt)
      ASSERT_TRUE(testing_support::call("tauri_encrypt_file", encrypt_args(p)).resolved) << p;
    for (int i = 0; i < kOdd; ++i) write_file(files / ("clash" + std::to_string(i) + ".txt"), "x");
  }
  // Only the locked and clash files match; every call on them fails, so their bytes must never
  // change.
  std::map<std::string, std::string> fixed;  // files that every round must leave as they are
  for (const auto& e : fs::directory_iterator(files.path()))
    if (!e.path().filename().string().starts_with("f")) fixed[e.path().string()] = read_file(e.path());

  constexpr int kRounds = 4;
  std::size_t heap_after_warm_up = 0;
  long rss_after_warm_up = 0;
  int round_trips = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Round 0 encrypts set 0 and decrypts set 1; round 1 the reverse, and so on.
    const int enc = round % 2, dec = 1 - enc;  // set `enc` is plain now, set `dec` encrypted
    std::vector<Call> calls;
    std::set<std::string> success_lines;
    for (int i = 0; i < kPairs; ++i) {
      calls.push_back({"tauri_encrypt_file", encrypt_args(plain_path(enc, i))});
      calls.push_back({"tauri_decrypt_file", decrypt_args(brim_path(dec, i), "secret")});
      // A set, because records() needs each expected stdout line once as a kind.
      success_lines.insert(brim_path(dec, i).string() + " successful decrypted\n");
    }
    for (int i = 0; i < kOdd; ++i) {
      calls.push_back({"tauri_decrypt_file", decrypt_args(files / ("locked" + std::to_string(i) + ".brim"), "wrong")});
      calls.push_back({"tauri_encrypt_file", encrypt_args(files / ("missing" + std::to_string(i) + ".dat"))});
      calls.push_back({"tauri_decrypt_file", decrypt_args(files / ("clash" + std::to_string(i) + ".brim"), "secret")});
    }
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls));

    // The per-call counter is atomic and bumped before the lock, so even an answer that races
    // another is counted.
    std::vector<std::atomic<int>> answers(calls.size());
    std::vector<bool> resolved(calls.size());
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    StreamCapture streams;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      commands::CommandRequest r;
      r.command = calls[k].command;
      r.arguments = calls[k].arguments;
      r.window = {"main"};
      // k is captured by value so each responder marks its own call.
      r.responder = shell::Responder([&, k](bool ok, Json) {
        ++answers[k];
        std::lock_guard lock(m);
        resolved[k] = ok;
        ++answered;
        cv.notify_all();
      });
      commands::dispatch_command(std::move(r));
    }
    {
      std::unique_lock lock(m);
      // The predicate guards against spurious wakeups; after 300 s the round aborts with the count
      // reached.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(300), [&] { return answered >= kCalls; }))
          << "round " << round << ": " << answered << " answers";
    }
    // Reaching 64 answers does not rule out a late duplicate, so a short pause comes before each
    // count is checked to be exactly 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a second answer
    for (std::size_t k = 0; k < calls.size(); ++k) {
      EXPECT_EQ(answers[k].load(), 1) << "call " << k;
      // Calls are pushed in order, so indices below 52 are the pair calls that must resolve and
      // the last 12 must reject.
      EXPECT_EQ(resolved[k], k < 2 * kPairs) << "call " << k << " " << calls[k].arguments;
    }

    std::string stray;
    auto err = records(streams.err(), {kLoadKey, kWrongPassword, kNoFile, kExists}, stray);
    EXPECT_EQ(stray, "") << "round " << round << ": a mixed or unknown line on standard error";
    // 34 = 26 + 4 + 4, the number of decryption calls (pairs, wrong password, clash): one load-key
    // record per decryption.
    EXPECT_EQ(err[kLoadKey], kPairs + 2 * kOdd);
    EXPECT_EQ(err[kWrongPassword], kOdd);
    EXPECT_EQ(err[kNoFile], kOdd);
    EXPECT_EQ(err[kExists], kOdd);
    std::vector<std::string> success(success_lines.begin(), success_lines.end());
    auto out = records(streams.out(), success, stray);
    EXPECT_EQ(stray, "") << "round " << round << ": a mixed or unknown line on standard output";
    // With the stray check, this means every expected success line appears, and the loop below
    // requires each exactly once.
    EXPECT_EQ(out.size(), success.size());
    for (const auto& [line, n] : out) EXPECT_EQ(n, 1) << line;

    for (int i = 0; i < kPairs; ++i) {
      EXPECT_FALSE(fs::exists(plain_path(enc, i))) << i;
      EXPECT_TRUE(fs::exists(brim_path(enc, i))) << i;
      EXPECT_FALSE(fs::exists(brim_path(dec, i))) << i;
      EXPECT_EQ(read_file(plain_path(dec, i)), plain[dec][i]) << "set " << dec << " file " << i;
    }
    // Round 0 decrypts what the setup encrypted, so only rounds 1 to 3 count: 3 × 26 = 78.
    round_trips += round > 0 ? kPairs : 0;  // set `dec` was encrypted by a call of the previous round
    for (const auto& [path, content] : fixed) EXPECT_EQ(read_file(path), content) << path;

    // The baseline is taken after round 0 so that its one-time allocations are not counted as
    // growth.
    if (round == 0) {
      heap_after_warm_up = heap_in_use();
      rss_after_warm_up = max_rss_kib();
    }
  }
  // Signed arithmetic so a smaller heap gives a negative growth instead of wrapping.
  const long heap_growth = static_cast<long>(heap_in_use()) - static_cast<long>(heap_after_warm_up);
  const long rss_growth = max_rss_kib() - rss_after_warm_up;
  std::cout << kRounds * kCalls << " calls, " << round_trips << " files round-tripped; heap "
            << heap_growth / 1024 << " KiB and peak RSS " << rss_growth << " KiB above the warm-up round\n";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures are the sanitizer's own under AddressSanitizer";
#else
  // 192 calls after the warm-up: a leak of even a block buffer per call would show.
  EXPECT_LT(heap_growth, 256 * 1024);
  // 256 KiB over 192 calls allows about 1.3 KiB per call, below one block buffer each.
  EXPECT_LT(rss_growth, 16 * 1024);
#endif
}

}  // namespace
