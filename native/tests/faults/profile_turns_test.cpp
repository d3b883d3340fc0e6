// Key creation and the uses of the key folder that settle a killed creation, when one process
// overtakes another: a delay that the driver injects holds one of them at a chosen call while
// the other runs. Whatever the order, the key folder ends with one whole pair (or the previous
// state), never a private key of one creation beside the public key of another; a creation
// that cannot finish answers within its bound; a refusal with nothing to wait for comes at once.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/seal.hpp"
#include "faults/harness.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// Far beyond every bounded wait: a run still going then is ended and reported.
constexpr double kHang = 30;
constexpr const char* kMark = ".brimsafe-creation";
const std::string kPlain = "the user's plain text";

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

Args driver(Args args) {
  args.insert(args.begin(), BRIM_FAULT_DRIVER);
  return args;
}

Args then(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool is_root() { return ::geteuid() == 0; }

// Killed by a hook of its own, at the call chosen.
bool died(const faults::RunResult& r) { return !r.killed && r.exit_code == -1; }

// A run started now that goes on beside the test; `result()` waits for its end.
class Background {
 public:
  Background(Args argv, Env env) : thread_([this, argv, env] { result_ = faults::run(argv, env, kHang); }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  const faults::RunResult& result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  faults::RunResult result_;
  std::thread thread_;
};

class ProfileTurns : public ::testing::Test {
 protected:
  fs::path keys() const { return home_ / "brimsafe"; }
  fs::path plain() const { return files_ / "letter.txt"; }
  Env env() const { return {{"XDG_CONFIG_HOME", home_.path().string()}}; }
  void put_old_pair() const {
    fs::create_directories(keys());
    for (const char* name : {"private.key", "public.key"})
      fs::copy_file(faults::old_pair() / name, keys() / name);
  }
  faults::RunResult run(const Args& argv) const { return faults::run(argv, env(), kHang); }

  // The password of the whole pair in the key folder, among `passwords`; "" when none opens it.
  std::string pair_of(const std::vector<std::string>& passwords) const {
    for (const auto& p : passwords)
      if (faults::pair_matches(keys(), p)) return p;
    return "";
  }

  // After the next use of the key folder (the profile check) settled it: both key files or
  // neither, nothing stray, and the pair, if any, opens with one of `passwords`.
  void expect_settled(const std::vector<std::string>& passwords) const {
    bool pair = false;
    EXPECT_EQ(faults::settle_keys(keys(), {}, pair), "");
    ASSERT_TRUE(pair);
    EXPECT_NE(pair_of(passwords), "") << "the key files are not one pair";
  }

  // An encryption that ran beside the others: it either encrypted for the private key now
  // beside its public key, or refused and kept the plain file.
  void expect_sound_encryption(const faults::RunResult& r, const std::string& password) const {
    EXPECT_FALSE(r.killed);
    const fs::path brim = files_ / "letter.brim";
    if (r.exit_code != 0) {
      ASSERT_TRUE(fs::exists(plain())) << "a refused encryption lost the plain file";
      EXPECT_EQ(read_file(plain()), kPlain);
      return;
    }
    EXPECT_FALSE(fs::exists(plain()));
    auto unsealed = brim_encrypt::decrypt_with_password(password, read_file(keys() / "private.key"));
    ASSERT_TRUE(unsealed);
    auto key = brim_encrypt::private_key_from_pem(*unsealed);
    ASSERT_TRUE(key);
    EXPECT_TRUE(faults::decrypts_to(brim, key->get(), kPlain))
        << "the encrypted file does not open with the private key beside the public one";
  }

  // Waits until the key folder holds a creation's mark.
  bool mark_appears() const {
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(fs::symlink_status(keys() / kMark))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempFolder home_, files_;
};

// A creation K is killed half-way and leaves its mark. An encryption R finds it and stalls
// while it settles it (a slow disk); a creation C starts meanwhile. C must not act on K's mark
// while R does, nor R on C's: the folder ends with C's pair, or K's where C gave up waiting.
TEST_F(ProfileTurns, ASettlerThatStallsIsNotOvertaken) {
  struct Row {
    const char* what;
    bool old_pair;
    Args killed, settler, creation;
  };
  const std::vector<Row> rows = {
      {"K killed after naming private.key; R stalls before naming public.key", true,
       {"--at", "name:public.key:kill", "create", "k", "1"},
       {"--at", "name:public.key:delay=2.5", "encrypt", plain().string()},
       {"create", "c", "1"}},
      {"K killed after naming both; R stalls at its reads; C is killed before its public.key", false,
       {"--at", "remove:.brimsafe-creation:kill", "create", "k", "0"},
       {"--at", "open:private.key:delay=2.5", "encrypt", plain().string()},
       {"--at", "name:public.key:kill", "create", "c", "1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(keys());
    fs::remove_all(files_ / "letter.brim");
    write_file(plain(), kPlain);
    if (row.old_pair) put_old_pair();
    ASSERT_TRUE(died(run(driver(row.killed))));
    ASSERT_TRUE(fs::exists(keys() / kMark));

    Background settler(driver(row.settler), env());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto c = run(driver(row.creation));
    const auto& r = settler.result();
    EXPECT_FALSE(r.killed) << "the settler did not end";
    EXPECT_FALSE(c.killed) << "the creation did not end";
    expect_settled({"c", "k"});
    if (c.exit_code == 0) {
      EXPECT_EQ(pair_of({"c", "k"}), "c") << "C answered ok without its pair";
    }
    std::cout << row.what << ": C " << (c.exit_code == 0 ? "ok" : c.exit_code == -1 ? "killed" : "refused")
              << ", the pair is " << pair_of({"c", "k"}) << "'s\n";
  }
}

// A live creation seen from another pid namespace (a sandboxed instance) or with another boot
// id (another machine on a shared home) is live: the creation after it waits for it.
TEST_F(ProfileTurns, ALiveCreationIsLiveFromAnotherNamespaceOrBoot) {
  if (!is_root() || faults::run({"unshare", "--pid", "--fork", "--mount-proc", "true"}, {}).exit_code != 0)
    GTEST_SKIP() << "needs root, to run a creation in namespaces of its own";
  const fs::path boot = files_ / "boot_id";
  write_file(boot, "00000000-1111-2222-3333-444444444444\n");
  struct Row {
    const char* what;
    Args around;
  };
  const std::vector<Row> rows = {
      {"another pid namespace", {"unshare", "--pid", "--fork", "--mount-proc", "--"}},
      {"another boot id",
       {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
        "mount --bind \"$BOOT\" /proc/sys/kernel/random/boot_id || exit 3; exec \"$@\"", "sh"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(keys());
    put_old_pair();
    Env first_env = env();
    first_env.emplace_back("BOOT", boot.string());
    Background first(then(row.around, driver({"--at", "name:public.key:delay=2", "create", "one", "1"})),
                     first_env);
    ASSERT_TRUE(mark_appears());
    const auto second = run(driver({"create", "two", "1"}));
    const auto& one = first.result();
    EXPECT_EQ(one.out, "ok\n\n");
    EXPECT_FALSE(second.killed);
    expect_settled({"one", "two"});
    // The second waited for the first, so a success of its own comes last.
    if (second.exit_code == 0) {
      EXPECT_EQ(pair_of({"one", "two"}), "two");
    }
    std::cout << row.what << ": the second " << (second.exit_code == 0 ? "succeeded" : "was refused")
              << " after waiting, the pair is " << pair_of({"one", "two"}) << "'s\n";
  }
}

// A creation K was killed after naming its "private.key", and its "public.key" cannot be
// named (immutable, say). Whoever settles K's mark undoes it; a creation that cannot finish
// answers within its bound; an encryption meanwhile encrypts only for the private key beside
// the public one, and where the mark can be neither finished nor undone it refuses.
TEST_F(ProfileTurns, WorkThatCannotBeFinishedIsUndoneOrRefused) {
  struct Row {
    const char* what;
    Args creation;   // none: only the encryption runs
    Args encryption;
    const char* creation_out;
  };
  const std::vector<Row> rows = {
      {"a creation that cannot name public.key, an encryption beside it",
       {"--at", "name:public.key:fail=EPERM", "create", "c", "1"},
       {"encrypt", plain().string()},
       "fail\nUnable to store the keys.\n"},
      {"an encryption that can name neither key file", {},
       {"--at", "name:public.key:fail=EPERM", "--at", "name:private.key:fail=EPERM", "encrypt",
        plain().string()},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(keys());
    fs::remove_all(files_ / "letter.brim");
    write_file(plain(), kPlain);
    put_old_pair();
    ASSERT_TRUE(died(run(driver({"--at", "name:public.key:kill", "create", "k", "1"}))));

    std::optional<Background> creation;
    if (!row.creation.empty()) creation.emplace(driver(row.creation), env());
    const auto e = run(driver(row.encryption));
    if (creation) {
      const auto& c = creation->result();
      EXPECT_FALSE(c.killed) << "the creation did not answer within its bound";
      EXPECT_EQ(c.out, row.creation_out);
    } else {
      EXPECT_EQ(e.out, "fail\nUnable to load public key\n");
    }
    // The encryption saw a whole pair (the old one, or K's finished), else refused.
    const std::string now = pair_of({"old", "k"});
    if (e.exit_code == 0) {
      ASSERT_NE(now, "") << "an encryption succeeded beside a mixed pair";
      expect_sound_encryption(e, now);
    } else {
      expect_sound_encryption(e, "");
    }
    expect_settled({"old", "k"});
  }
}

// Key files kept as symbolic links (a dotfile manager's layout) are links again after a
// replacement that failed, to the same targets, which are unchanged.
TEST_F(ProfileTurns, AFailedReplacementPutsLinkedKeyFilesBack) {
  const fs::path dotfiles = home_ / "dotfiles";
  fs::create_directories(dotfiles);
  put_old_pair();
  std::map<std::string, std::string> targets;
  for (const char* name : {"private.key", "public.key"}) {
    fs::rename(keys() / name, dotfiles / name);
    fs::create_symlink("../dotfiles/" + std::string(name), keys() / name);
    targets[name] = read_file(dotfiles / name);
  }
  for (const char* failing : {"name:public.key:fail=EIO", "name:private.key:fail=EIO"}) {
    SCOPED_TRACE(failing);
    const auto r = run(driver({"--at", failing, "create", "new", "1"}));
    EXPECT_EQ(r.out, "fail\nUnable to store the keys.\n");
    for (const auto& [name, content] : targets) {
      ASSERT_TRUE(fs::is_symlink(keys() / name)) << name << " is no link any more";
      EXPECT_EQ(fs::read_symlink(keys() / name), "../dotfiles/" + name);
      EXPECT_EQ(read_file(dotfiles / name), content);
    }
    EXPECT_EQ(faults::entries(keys()), (std::set<std::string>{"private.key", "public.key"}));
    EXPECT_TRUE(faults::pair_matches(keys(), "old"));
  }
}

// Nothing to wait for: a key-folder path that is a file, a key folder that cannot be searched,
// or an entry at the mark's name that is no mark of this user's. The creation is refused
// without a single sleep.
TEST_F(ProfileTurns, ARefusalWithNothingToWaitForComesAtOnce) {
  if (faults::run({"strace", "-V"}, {}).exit_code != 0) GTEST_SKIP() << "needs strace, to count the sleeps";
  const std::string user = std::to_string(faults::other_account());
  struct Row {
    const char* what;
    std::function<void()> prepare;
    bool as_other_account;
  };
  const std::vector<Row> rows = {
      {"a key-folder path that is a file", [&] { write_file(keys(), "not a folder"); }, false},
      {"a FIFO at the mark's name",
       [&] {
         fs::create_directories(keys());
         ASSERT_EQ(::mkfifo((keys() / kMark).c_str(), 0600), 0);
       },
       false},
      {"a folder at the mark's name", [&] { fs::create_directories(keys() / kMark); }, false},
      {"a key folder that cannot be searched",
       [&] {
         fs::create_directories(keys());
         fs::permissions(keys(), fs::perms::owner_read | fs::perms::owner_write);
         faults::run({"chown", "-R", user + ":" + user, home_.path().string()}, {});
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.as_other_account && !is_root()) {
      std::cout << "needs root, to run as an account that permissions bind: " << row.what << " did not run\n";
      continue;
    }
    fs::permissions(home_.path(), fs::perms::owner_all);
    for (const auto& name : faults::entries(home_.path())) {
      if (fs::is_directory(home_ / name)) fs::permissions(home_ / name, fs::perms::owner_all);
      fs::remove_all(home_ / name);
    }
    row.prepare();
    const fs::path trace = files_ / "sleeps";
    Args argv = {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=nanosleep,clock_nanosleep", "--"};
    const Args create = driver({"create", "pw", "0"});
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto r = faults::run(then(argv, row.as_other_account ? faults::as_other_account(create) : create),
                               {{"XDG_CONFIG_HOME", home_.path().string()},
                                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}},
                               kHang);
    EXPECT_EQ(r.out, "fail\nUnable to store the keys.\n");
    EXPECT_EQ(read_file(trace), "") << "the refused creation waited";
  }
}

}  // namespace
