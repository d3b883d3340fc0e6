// Makes every system call of an encryption, a decryption and a profile creation fail in
// turn (one call per run, under strace's fault injection) and checks after each run that
// the answer tells the truth and that no data is lost: the input whole, or a complete
// output and the input gone; never a partial output, never a mismatched key pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "faults/harness.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

struct Kind {
  std::string syscall;
  std::vector<std::string> errors;
};

// The calls by which the core touches files, each with the errors that fit it. lseek is
// left out: a failed move to the start is a fatal error by design, reached by no input.
const std::vector<Kind> kKinds = {
    {"openat", {"EACCES", "EIO"}}, {"read", {"EIO"}},     {"write", {"ENOSPC", "EIO"}},
    {"fsync", {"EIO", "ENOSPC"}},  {"close", {"EIO"}},    {"unlink", {"EACCES"}},
    {"unlinkat", {"EACCES"}},      {"rename", {"EIO"}},   {"newfstatat", {"EIO"}},
    {"fchmod", {"EPERM"}},         {"mkdir", {"EACCES"}},
};

std::string traced_set() {
  std::string set;
  for (const auto& k : kKinds) set += (set.empty() ? "" : ",") + k.syscall;
  return set;
}

// A run's own folder: config/brimsafe/ holds the keys, files/ the user's files.
struct Work {
  TempFolder root;
  fs::path config() const { return root / "config"; }
  fs::path keys() const { return root / "config" / "brimsafe"; }
  fs::path files() const { return root / "files"; }
};

struct Operation {
  std::string name;
  std::function<void(const Work&)> prepare;
  std::function<std::vector<std::string>(const Work&)> args;
  // Empty when the state after the run is sound; else what is wrong.
  std::function<std::string(const faults::RunResult&, const Work&)> check;
};

std::vector<std::string> driver(std::vector<std::string> args) {
  args.insert(args.begin(), BRIM_FAULT_DRIVER);
  return args;
}

// The driver's environment. LeakSanitizer cannot run under ptrace and fails the exit of a
// traced sanitizer build; leaks are checked by the in-process tests instead.
std::vector<std::pair<std::string, std::string>> driver_env(const Work& work) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"XDG_CONFIG_HOME", work.config().string()},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
}

// For each traced call, the indices (1-based, counted from the start of the process) of
// the calls the operation itself makes: those between the driver's two marker opens.
std::map<std::string, std::pair<int, int>> operation_calls(const Operation& op) {
  Work work;
  op.prepare(work);
  const fs::path log = work.root / "trace.log";
  std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", log.string(), "-e",
                                   "trace=" + traced_set()};
  for (auto& a : driver(op.args(work))) argv.push_back(a);
  faults::run(argv, driver_env(work));
  std::map<std::string, int> count;
  std::map<std::string, std::pair<int, int>> range;
  std::ifstream in(log);
  std::string line;
  bool begun = false;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string pid, rest;
    s >> pid;
    std::getline(s >> std::ws, rest);
    if (rest.starts_with("<...") || rest.starts_with("---") || rest.starts_with("+++")) continue;
    const std::string name = rest.substr(0, rest.find('('));
    if (rest.find("/brim-fault-mark/end") != std::string::npos) {
      for (const auto& k : kKinds) range[k.syscall].second = count[k.syscall];
      break;
    }
    ++count[name];
    if (rest.find("/brim-fault-mark/begin") != std::string::npos) {
      begun = true;
      for (const auto& k : kKinds) range[k.syscall] = {count[k.syscall] + 1, 0};
    }
  }
  EXPECT_TRUE(begun) << op.name << ": no marker in the trace";
  return range;
}

struct Job {
  std::string syscall, error;
  int when;
};

// Runs every job on a few threads; each run is a process of its own in a folder of its own.
void sweep(const Operation& op) {
  std::vector<Job> jobs;
  const auto ranges = operation_calls(op);
  std::ostringstream calls;
  for (const auto& k : kKinds) {
    const auto [first, last] = ranges.at(k.syscall);
    calls << " " << k.syscall << "=" << std::max(0, last - first + 1);
    for (const auto& e : k.errors)
      for (int n = first; n <= last; ++n) jobs.push_back({k.syscall, e, n});
  }
  ASSERT_GT(jobs.size(), 10u) << op.name;

  std::atomic<std::size_t> next{0};
  std::atomic<int> injected{0};
  std::mutex m;
  std::vector<std::string> problems;
  std::map<std::string, int> outcomes;
  auto worker = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) {
      const Job& job = jobs[i];
      Work work;
      op.prepare(work);
      const fs::path log = work.root / "inject.log";
      std::vector<std::string> argv = {
          "strace", "-f", "-qq", "-o", log.string(), "-e", "trace=" + job.syscall, "-e",
          "inject=" + job.syscall + ":error=" + job.error + ":when=" + std::to_string(job.when)};
      for (auto& a : driver(op.args(work))) argv.push_back(a);
      const auto result = faults::run(argv, driver_env(work));
      const bool hit = read_file(log).find("(INJECTED)") != std::string::npos;
      const std::string problem = op.check(result, work);
      std::lock_guard lock(m);
      if (hit) ++injected;
      ++outcomes[result.exit_code == 0 ? "succeeded" : "failed"];
      if (!problem.empty())
        problems.push_back(job.syscall + " #" + std::to_string(job.when) + " " + job.error +
                           ": " + problem + " [driver said: " + result.out + "]");
    }
  };
  std::vector<std::thread> threads;
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  std::cout << op.name << ": calls" << calls.str() << "; " << jobs.size() << " runs, "
            << injected << " faults injected, " << outcomes["succeeded"] << " succeeded, "
            << outcomes["failed"] << " failed\n";
  // Nearly every run must really have been faulted, or the sweep proves nothing.
  EXPECT_GE(injected * 10, static_cast<int>(jobs.size()) * 9) << op.name;
  for (const auto& p : problems) ADD_FAILURE() << op.name << ": " << p;
}

class FaultSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing_support::KeyFolderFixture;
    auto pair = brim_encrypt::generate_keys(false, "secret");
    ASSERT_TRUE(pair.has_value());
    key_ = std::move(pair->private_key);
    // Three read batches and a short last chunk.
    plain_ = new std::string(faults::random_bytes(40000, 7));
    TempFolder scratch;
    write_file(scratch / "data.bin", *plain_);
    ASSERT_TRUE(brim_encrypt::encrypt_file((scratch / "data.bin").string(), false, 1, "undefined"));
    brim_ = new std::string(read_file(scratch / "data.brim"));
  }
  static void TearDownTestSuite() {
    key_.reset();
    delete plain_;
    delete brim_;
    delete keys_;
  }

  static void copy_keys(const Work& w) {
    fs::create_directories(w.keys());
    fs::copy_file(keys_->key_folder() / "private.key", w.keys() / "private.key");
    fs::copy_file(keys_->key_folder() / "public.key", w.keys() / "public.key");
  }
  static bool keys_unchanged(const Work& w) {
    return read_file(w.keys() / "private.key") == read_file(keys_->key_folder() / "private.key") &&
           read_file(w.keys() / "public.key") == read_file(keys_->key_folder() / "public.key");
  }

  static testing_support::KeyFolderFixture* keys_;
  static brim_encrypt::RsaKey key_;
  static std::string* plain_;
  static std::string* brim_;
};
testing_support::KeyFolderFixture* FaultSweep::keys_ = nullptr;
brim_encrypt::RsaKey FaultSweep::key_;
std::string* FaultSweep::plain_ = nullptr;
std::string* FaultSweep::brim_ = nullptr;

using Names = std::set<std::string>;

TEST_F(FaultSweep, Encryption) {
  sweep({"encryption",
         [](const Work& w) {
           copy_keys(w);
           fs::create_directories(w.files());
           write_file(w.files() / "data.bin", *plain_);
         },
         [](const Work& w) { return std::vector<std::string>{"encrypt", (w.files() / "data.bin").string()}; },
         [](const faults::RunResult& r, const Work& w) -> std::string {
           if (!keys_unchanged(w)) return "key files changed";
           const Names names = faults::entries(w.files());
           if (r.exit_code == 0) {
             if (names != Names{"data.brim"}) return "success, but the folder is not just the output";
             if (!faults::decrypts_to(w.files() / "data.brim", key_.get(), *plain_))
               return "success, but the output does not decrypt to the plain file";
             return "";
           }
           if (r.exit_code != 1 || !r.out.starts_with("fail")) return "no truthful answer";
           if (names != Names{"data.bin"}) return "failure, but the folder is not just the plain file";
           if (read_file(w.files() / "data.bin") != *plain_) return "failure, and the plain file changed";
           return "";
         }});
}

TEST_F(FaultSweep, Decryption) {
  sweep({"decryption",
         [](const Work& w) {
           copy_keys(w);
           fs::create_directories(w.files());
           write_file(w.files() / "data.brim", *brim_);
         },
         [](const Work& w) {
           return std::vector<std::string>{"decrypt", (w.files() / "data.brim").string(), "secret"};
         },
         [](const faults::RunResult& r, const Work& w) -> std::string {
           if (!keys_unchanged(w)) return "key files changed";
           const Names names = faults::entries(w.files());
           if (r.exit_code == 0) {
             if (names != Names{"data.bin"}) return "success, but the folder is not just the output";
             if (read_file(w.files() / "data.bin") != *plain_) return "success, but the output is wrong";
             return "";
           }
           if (r.exit_code != 1 || !r.out.starts_with("fail")) return "no truthful answer";
           if (names != Names{"data.brim"}) return "failure, but the folder is not just the encrypted file";
           if (read_file(w.files() / "data.brim") != *brim_) return "failure, and the encrypted file changed";
           return "";
         }});
}

// A first profile: no key folder yet.
TEST_F(FaultSweep, FirstProfileCreation) {
  sweep({"first profile creation", [](const Work& w) { fs::create_directories(w.config()); },
         [](const Work&) { return std::vector<std::string>{"create", "new", "0"}; },
         [](const faults::RunResult& r, const Work& w) -> std::string {
           const bool both = fs::exists(w.keys() / "private.key") && fs::exists(w.keys() / "public.key");
           if (r.exit_code == 0) {
             if (!both || !faults::pair_matches(w.keys(), "new")) return "success, but no working pair";
             return "";
           }
           if (r.exit_code != 1 || !r.out.starts_with("fail")) return "no truthful answer";
           if (both) return "failure, but both key files are there";
           return "";
         }});
}

// A new profile over an old one: on failure the old pair must be back as it was.
TEST_F(FaultSweep, ProfileReplacement) {
  sweep({"profile replacement", [](const Work& w) { copy_keys(w); },
         [](const Work&) { return std::vector<std::string>{"create", "new", "1"}; },
         [](const faults::RunResult& r, const Work& w) -> std::string {
           if (r.exit_code == 0) {
             if (!faults::pair_matches(w.keys(), "new")) return "success, but no working new pair";
             return "";
           }
           if (r.exit_code != 1 || !r.out.starts_with("fail")) return "no truthful answer";
           if (!keys_unchanged(w)) return "failure, and the old pair is not back";
           return "";
         }});
}

}  // namespace
