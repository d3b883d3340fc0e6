// Makes every system call of an encryption, a decryption and a profile creation fail in
// turn (one call per run, under strace's fault injection) and checks after each run that
// the answer tells the truth and that no data is lost: the input whole, a complete output
// and the input gone, or both whole; never a partial output, never a mismatched key pair.
// The same runs again with a kill before each call: every point leaves the previous state
// or the finished one, and nothing stray.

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
    {"openat", {"EACCES", "EIO"}}, {"read", {"EIO"}},       {"write", {"ENOSPC", "EIO"}},
    {"fsync", {"EIO", "ENOSPC"}},  {"close", {"EIO"}},      {"unlink", {"EACCES"}},
    {"unlinkat", {"EACCES"}},      {"rename", {"EIO"}},     {"renameat", {"EIO"}},
    {"renameat2", {"EIO", "EINVAL"}},                       {"linkat", {"EIO", "ENOSPC"}},
    {"newfstatat", {"EIO"}},       {"fchmod", {"EPERM"}},   {"fchmodat", {"EPERM"}},
    {"mkdir", {"EACCES"}},         {"symlinkat", {"ENOSPC", "EIO"}},
    {"readlinkat", {"EIO"}},
};

// A kill before each call, in place of a failure.
constexpr const char* kKill = "KILL";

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
  // The same after a kill: the previous state or the finished one, and nothing stray.
  std::function<std::string(const Work&)> killed_check;
};

std::vector<std::string> driver(std::vector<std::string> args) {
  args.insert(args.begin(), BRIM_FAULT_DRIVER);
  return args;
}

// How an operation runs: replacing an existing output name or not, and on a file system with
// unnamed files or, as the driver makes it seem, without.
struct Variant {
  bool overwrite = false;
  bool no_tmpfile = false;
  bool no_flock = false;
  bool no_rename_flags = false;
  bool no_links = false;
  bool no_folder_sync = false;
  std::string named(std::string name) const {
    if (overwrite) name += ", replacing";
    if (no_tmpfile) name += ", without unnamed files";
    if (no_flock) name += ", without locks";
    if (no_rename_flags) name += ", without rename flags";
    if (no_links) name += ", without links";
    if (no_folder_sync) name += ", without folder syncs";
    return name;
  }
  std::vector<std::string> args(std::vector<std::string> a) const {
    if (no_tmpfile) a.insert(a.begin(), "--no-tmpfile");
    if (no_flock) a.insert(a.begin(), "--no-flock");
    if (no_rename_flags) a.insert(a.begin(), "--no-rename-flags");
    if (no_links) a.insert(a.begin(), "--no-links");
    if (no_folder_sync) a.insert(a.begin(), "--no-folder-sync");
    a.push_back(overwrite ? "1" : "0");
    return a;
  }
};

// As a virtual machine's shared folder or a FUSE file system without links: no unnamed
// files, no rename flags, no links, and folders that cannot be synced. A file takes its final
// name through an empty placeholder there.
constexpr Variant kOneNamePerFile{
    .no_tmpfile = true, .no_rename_flags = true, .no_links = true, .no_folder_sync = true};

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
// With `kill`, each job kills the operation before the call instead of failing it.
void sweep(const Operation& op, bool kill = false) {
  std::vector<Job> jobs;
  const auto ranges = operation_calls(op);
  std::ostringstream calls;
  for (const auto& k : kKinds) {
    const auto [first, last] = ranges.at(k.syscall);
    calls << " " << k.syscall << "=" << std::max(0, last - first + 1);
    for (const auto& e : kill ? std::vector<std::string>{kKill} : k.errors)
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
      const std::string tamper = job.error == kKill ? "signal=KILL" : "error=" + job.error;
      std::vector<std::string> argv = {
          "strace", "-f", "-qq", "-o", log.string(), "-e", "trace=" + job.syscall, "-e",
          "inject=" + job.syscall + ":" + tamper + ":when=" + std::to_string(job.when)};
      for (auto& a : driver(op.args(work))) argv.push_back(a);
      const auto result = faults::run(argv, driver_env(work));
      const bool hit = job.error == kKill ? result.exit_code < 0
                                          : read_file(log).find("(INJECTED)") != std::string::npos;
      const std::string problem = job.error == kKill ? op.killed_check(work) : op.check(result, work);
      std::lock_guard lock(m);
      if (hit) ++injected;
      ++outcomes[result.exit_code == 0 ? "succeeded" : result.exit_code < 0 ? "killed" : "failed"];
      if (!problem.empty())
        problems.push_back(job.syscall + " #" + std::to_string(job.when) + " " + job.error +
                           ": " + problem + " [driver said: " + result.out + "]");
    }
  };
  std::vector<std::thread> threads;
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  std::cout << op.name << (kill ? " (killed)" : "") << ": calls" << calls.str() << "; "
            << jobs.size() << " runs, " << injected << " injected, " << outcomes["succeeded"]
            << " succeeded, " << outcomes["failed"] << " failed, " << outcomes["killed"]
            << " killed\n";
  // Nearly every run must really have been faulted, or the sweep proves nothing.
  EXPECT_GE(injected * 10, static_cast<int>(jobs.size()) * 9) << op.name;
  for (const auto& p : problems) ADD_FAILURE() << op.name << ": " << p;
}

// What every run starts from: one profile, a plain file and its encryption.
struct Shared {
  testing_support::KeyFolderFixture keys;
  brim_encrypt::RsaKey key;
  std::string plain, brim;
};
Shared* shared = nullptr;

void copy_keys(const Work& w) {
  fs::create_directories(w.keys());
  fs::copy_file(shared->keys.key_folder() / "private.key", w.keys() / "private.key");
  fs::copy_file(shared->keys.key_folder() / "public.key", w.keys() / "public.key");
}

bool keys_unchanged(const Work& w) {
  return read_file(w.keys() / "private.key") == read_file(shared->keys.key_folder() / "private.key") &&
         read_file(w.keys() / "public.key") == read_file(shared->keys.key_folder() / "public.key");
}

class FaultSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    auto pair = brim_encrypt::generate_keys(false, "secret");
    ASSERT_TRUE(pair.has_value());
    shared->key = std::move(pair->private_key);
    // Three read batches and a short last chunk.
    shared->plain = faults::random_bytes(40000, 7);
    TempFolder scratch;
    write_file(scratch / "data.bin", shared->plain);
    ASSERT_TRUE(brim_encrypt::encrypt_file((scratch / "data.bin").string(), false, 1, "undefined"));
    shared->brim = read_file(scratch / "data.brim");
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
};

using Names = std::set<std::string>;

// What the user's folder holds after an operation on `in` that makes `out`: "input" (the input
// whole), "output" (a complete output, the input gone) or "both" (both whole); else a problem.
// Beside them may lie only hidden files of the program's whose removal failed and that give
// others nothing: the empty probe of the folder's rights, or a second name of the output that
// kept it owner-only. After a kill (`killed`) they may lie there whatever they hold, as long
// as they are owner-only, and where names are taken through placeholders (`placeholders`) the
// output's name may hold an empty file instead of the output.
std::string judge_files(const Work& w, const std::string& in, const std::string& in_content,
                        const std::string& out, const std::function<bool(const fs::path&)>& complete,
                        bool killed, bool placeholders, std::string& held) {
  Names names = faults::entries(w.files());
  std::erase_if(names, [&](const std::string& name) {
    const fs::path p = w.files() / name;
    if (!fs::is_regular_file(fs::symlink_status(p))) return false;
    if (name == out) return killed && placeholders && fs::file_size(p) == 0;
    if (!faults::hidden_form(name)) return false;
    std::error_code ec;
    return fs::file_size(p) == 0 || (killed && faults::closed_to_others(p)) ||
           (fs::equivalent(p, w.files() / out, ec) && faults::closed_to_others(p));
  });
  const bool has_in = names.contains(in), has_out = names.contains(out);
  if (names.size() != static_cast<std::size_t>(has_in + has_out) || names.empty())
    return "the folder holds something else";
  if (has_in && read_file(w.files() / in) != in_content) return "the input changed";
  if (has_out && !complete(w.files() / out))
    return fs::file_size(w.files() / out) == 0 ? "an empty file at the output's name" : "an incomplete output";
  held = has_in && has_out ? "both" : has_in ? "input" : "output";
  return "";
}

// What the key folder holds after a creation, as the next use of it finds it
// (faults::settle_keys, with `user_files` back in it): "none" (no key files), "old" (the
// previous pair) or "new" (a working pair for the password "new"); else a problem.
std::string judge_keys(const Work& w, const std::map<std::string, std::string>& user_files,
                       std::string& held) {
  bool pair = false;
  if (auto problem = faults::settle_keys(w.keys(), user_files, pair); !problem.empty()) return problem;
  held = "none";
  if (!pair) return "";
  if (keys_unchanged(w)) held = "old";
  else if (faults::pair_matches(w.keys(), "new")) held = "new";
  else return "a key pair that does not work";
  return "";
}

bool truthful_failure(const faults::RunResult& r) { return r.exit_code == 1 && r.out.starts_with("fail"); }

// `command` on the user's file `in` (its content from `in_content`), which makes `out`, for
// the fault and the kill sweeps; `complete` tells a complete output.
Operation file_operation(const std::string& name, Variant v, std::string command, std::string in,
                         std::function<const std::string&()> in_content, std::string out,
                         std::vector<std::string> extra,
                         std::function<bool(const fs::path&)> complete) {
  auto judge = [=](const Work& w, bool killed, std::string& held) {
    return judge_files(w, in, in_content(), out, complete, killed, v.no_links, held);
  };
  return {v.named(name),
          [=](const Work& w) {
            copy_keys(w);
            fs::create_directories(w.files());
            write_file(w.files() / in, in_content());
          },
          [=](const Work& w) {
            std::vector<std::string> args = {command, (w.files() / in).string()};
            args.insert(args.end(), extra.begin(), extra.end());
            return v.args(args);
          },
          [judge](const faults::RunResult& r, const Work& w) -> std::string {
            if (!keys_unchanged(w)) return "key files changed";
            std::string held;
            if (auto problem = judge(w, false, held); !problem.empty()) return problem;
            if (r.exit_code == 0) return held == "output" ? "" : "success, but the input is still there";
            if (!truthful_failure(r)) return "no truthful answer";
            return held != "output" ? "" : "failure, but the input is gone";
          },
          [judge](const Work& w) -> std::string {
            if (!keys_unchanged(w)) return "key files changed";
            std::string held;
            return judge(w, true, held);
          }};
}

Operation encryption(Variant v = {}) {
  return file_operation(
      "encryption", v, "encrypt", "data.bin", [] -> const std::string& { return shared->plain; },
      "data.brim", {},
      [](const fs::path& out) { return faults::decrypts_to(out, shared->key.get(), shared->plain); });
}

Operation decryption(Variant v = {}) {
  return file_operation(
      "decryption", v, "decrypt", "data.brim", [] -> const std::string& { return shared->brim; },
      "data.bin", {"secret"}, [](const fs::path& out) { return read_file(out) == shared->plain; });
}

// A profile creation into a key folder prepared by `prepare`, which holds `user_files` of the
// user's; `before` is what a failure must leave ("none" or "old").
Operation creation(std::string name, std::function<void(const Work&)> prepare, Variant v,
                   std::string before, std::map<std::string, std::string> user_files = {}) {
  return {v.named(std::move(name)),
          [prepare, user_files](const Work& w) {
            prepare(w);
            for (const auto& [file, content] : user_files) write_file(w.keys() / file, content);
          },
          [v](const Work&) { return v.args({"create", "new"}); },
          [before, user_files](const faults::RunResult& r, const Work& w) -> std::string {
            std::string held;
            if (auto problem = judge_keys(w, user_files, held); !problem.empty()) return problem;
            if (r.exit_code == 0) return held == "new" ? "" : "success, but no working new pair";
            if (!truthful_failure(r)) return "no truthful answer";
            return held == before ? "" : "failure, but not the previous state: " + held;
          },
          [before, user_files](const Work& w) -> std::string {
            std::string held;
            if (auto problem = judge_keys(w, user_files, held); !problem.empty()) return problem;
            return held == before || held == "new" ? "" : "neither the previous state nor the new pair: " + held;
          }};
}

// A first profile: no key folder yet.
Operation first_creation(Variant v = {}) {
  return creation("first profile creation", [](const Work& w) { fs::create_directories(w.config()); },
                  v, "none");
}

// A new profile over an old one.
Operation replacement(Variant v = {true}) {
  return creation("profile creation", [](const Work& w) { copy_keys(w); }, v, "old");
}

// A first profile in a key folder that holds a file and a folder of the user's, which stay.
Operation first_creation_beside_user_files(Variant v = {}) {
  return creation(
      "first profile creation beside the user's files",
      [](const Work& w) { fs::create_directories(w.keys() / "letters"); }, v, "none",
      {{"notes.txt", "the user's own notes"}, {"letters/one.txt", "a letter"}});
}

TEST_F(FaultSweep, Encryption) { sweep(encryption()); }
TEST_F(FaultSweep, Decryption) { sweep(decryption()); }
TEST_F(FaultSweep, FirstProfileCreation) { sweep(first_creation()); }
TEST_F(FaultSweep, ProfileReplacement) { sweep(replacement()); }

// An output name that is free, given with overwrite: the output takes a hidden name, then the
// final one by a rename.
TEST_F(FaultSweep, EncryptionReplacing) { sweep(encryption({true, false})); }
TEST_F(FaultSweep, DecryptionReplacing) { sweep(decryption({true, false})); }

// The hidden temporary names where unnamed files cannot be made.
TEST_F(FaultSweep, EncryptionWithoutUnnamedFiles) { sweep(encryption({false, true})); }
TEST_F(FaultSweep, DecryptionReplacingWithoutUnnamedFiles) { sweep(decryption({true, true})); }
// Without rename flags the final name is taken by a link.
TEST_F(FaultSweep, DecryptionWithoutUnnamedFilesLocksOrRenameFlags) {
  sweep(decryption({false, true, true, true}));
}
TEST_F(FaultSweep, FirstProfileCreationWithoutUnnamedFiles) { sweep(first_creation({false, true})); }

// Every point between two calls, by a kill before each call in turn.
TEST_F(FaultSweep, EncryptionKilledBeforeEveryCall) { sweep(encryption(), true); }
TEST_F(FaultSweep, DecryptionKilledBeforeEveryCall) { sweep(decryption(), true); }
TEST_F(FaultSweep, FirstProfileCreationKilledBeforeEveryCall) { sweep(first_creation(), true); }
TEST_F(FaultSweep, ProfileReplacementKilledBeforeEveryCall) { sweep(replacement(), true); }
TEST_F(FaultSweep, FirstProfileCreationBesideUserFiles) { sweep(first_creation_beside_user_files()); }
TEST_F(FaultSweep, FirstProfileCreationBesideUserFilesKilledBeforeEveryCall) {
  sweep(first_creation_beside_user_files(), true);
}

// As on a network file system, where renames take no flags, no unnamed file can be made and
// nothing can be locked: the same kills.
TEST_F(FaultSweep, FirstProfileCreationAsOnANetworkFileSystemKilledBeforeEveryCall) {
  sweep(first_creation({false, true, true, true}), true);
}
TEST_F(FaultSweep, ProfileReplacementAsOnANetworkFileSystemKilledBeforeEveryCall) {
  sweep(replacement({true, true, true, true}), true);
}
TEST_F(FaultSweep, FirstProfileCreationBesideUserFilesAsOnANetworkFileSystemKilledBeforeEveryCall) {
  sweep(first_creation_beside_user_files({false, true, true, true}), true);
}

// Where a file can have only one name: outputs and the creation mark go through placeholders.
TEST_F(FaultSweep, EncryptionWhereAFileHasOneName) { sweep(encryption(kOneNamePerFile)); }
TEST_F(FaultSweep, EncryptionWhereAFileHasOneNameKilledBeforeEveryCall) {
  sweep(encryption(kOneNamePerFile), true);
}
TEST_F(FaultSweep, FirstProfileCreationWhereAFileHasOneName) { sweep(first_creation(kOneNamePerFile)); }
TEST_F(FaultSweep, FirstProfileCreationWhereAFileHasOneNameKilledBeforeEveryCall) {
  sweep(first_creation(kOneNamePerFile), true);
}

}  // namespace
