// Kills the driver with SIGKILL at seeded random moments of a multi-MiB encryption, of a
// decryption and of profile creations, and checks after each kill that the previous state or
// the finished one is left, with nothing stray: the input whole, or a complete output (with
// the input gone, or, killed between the two, still beside it); no key files, or the old
// pair, or the new one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "faults/harness.hpp"
#include "support/output_checks.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

constexpr int kKillsEach = 20;
// Each profile run spends most of its time in key generation and the derivation.
constexpr int kProfileKillsEach = 12;

unsigned seed() {
  const char* s = std::getenv("BRIM_CRASH_SEED");
  return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : 20240601u;
}

class Crash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing_support::KeyFolderFixture;
    auto pair = brim_encrypt::generate_keys(false, "secret");
    ASSERT_TRUE(pair.has_value());
    key_ = std::move(pair->private_key);
  }
  static void TearDownTestSuite() {
    key_.reset();
    delete keys_;
  }

  using Env = std::vector<std::pair<std::string, std::string>>;
  static Env env(const fs::path& config_home = keys_->config_home()) {
    return {{"XDG_CONFIG_HOME", config_home.string()}};
  }
  // The driver's run time without a kill, after checking that such a run succeeds.
  double full_run(const std::vector<std::string>& argv, const Env& run_env = env()) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = faults::run(argv, run_env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  enum class After { Previous, Both, Completed };
  struct Tally {
    int killed = 0, both = 0, completed = 0;
  };

  // Kills runs of `argv` at random moments until `kills` of them were killed. `reset` lays
  // the input down again before each run; `check` tests the invariant after it.
  Tally kill_repeatedly(const std::vector<std::string>& argv, double full, unsigned seed,
                        const std::function<void()>& reset, const std::function<After()>& check,
                        const Env& run_env = env(), int kills = kKillsEach) {
    std::mt19937 gen(seed);
    double window = full;
    Tally t;
    // A run that ends before its kill is checked too but not counted; the window then shrinks,
    // since a busy machine's baseline time may have been long.
    for (int i = 0; t.killed < kills && i < 3 * kills; ++i) {
      reset();
      const double delay = std::uniform_real_distribution<double>(0.0, window)(gen);
      const auto r = faults::run(argv, run_env, delay);
      t.killed += r.killed;
      if (!r.killed) window *= 0.8;
      SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(delay) + " s");
      switch (check()) {
        case After::Previous: break;
        case After::Both: ++t.both; break;
        case After::Completed: ++t.completed; break;
      }
    }
    return t;
  }

  // Whether the files folder holds nothing but `a` and `b`.
  bool only(const fs::path& a, const fs::path& b) const {
    for (const auto& name : faults::entries(files_.path()))
      if (name != a.filename() && name != b.filename()) return false;
    return true;
  }

  static testing_support::KeyFolderFixture* keys_;
  static brim_encrypt::RsaKey key_;
  TempFolder files_;
};
testing_support::KeyFolderFixture* Crash::keys_ = nullptr;
brim_encrypt::RsaKey Crash::key_;

TEST_F(Crash, KilledEncryptionLosesNothing) {
  const std::string plain = faults::random_bytes(4 << 20, 11);
  const fs::path in = files_ / "big.bin", out = files_ / "big.brim";
  const std::vector<std::string> argv = {BRIM_FAULT_DRIVER, "encrypt", in.string()};
  write_file(in, plain);
  const double full = full_run(argv);
  ASSERT_TRUE(faults::decrypts_to(out, key_.get(), plain));

  const Tally t = kill_repeatedly(
      argv, full, seed(),
      [&] {
        fs::remove(out);
        write_file(in, plain);
      },
      [&] {
        EXPECT_TRUE(only(in, out)) << "something stray in the folder";
        if (fs::exists(out)) {
          EXPECT_TRUE(faults::decrypts_to(out, key_.get(), plain)) << "an incomplete output";
        }
        if (!fs::exists(in)) return After::Completed;
        EXPECT_EQ(read_file(in), plain) << "the plain file changed";
        return fs::exists(out) ? After::Both : After::Previous;
      });
  std::cout << "encryption of 4 MiB (" << full << " s): " << t.killed << " kills, " << t.both
            << " left both files, " << t.completed << " had completed\n";
  EXPECT_EQ(t.killed, kKillsEach);
}

TEST_F(Crash, KilledDecryptionLosesNothing) {
  const std::string plain = faults::random_bytes(3 << 19, 12);
  const fs::path out = files_ / "mid.bin", in = files_ / "mid.brim";
  write_file(out, plain);
  ASSERT_TRUE(brim_encrypt::encrypt_file(out.string(), false, 1, "undefined"));
  const std::string encrypted = read_file(in);
  const std::vector<std::string> argv = {BRIM_FAULT_DRIVER, "decrypt", in.string(), "secret"};
  const double full = full_run(argv);
  ASSERT_EQ(read_file(out), plain);

  const Tally t = kill_repeatedly(
      argv, full, seed() + 1,
      [&] {
        fs::remove(out);
        write_file(in, encrypted);
      },
      [&] {
        EXPECT_TRUE(only(in, out)) << "something stray in the folder";
        if (fs::exists(out)) {
          EXPECT_TRUE(read_file(out) == plain) << "an incomplete output";
        }
        if (!fs::exists(in)) return After::Completed;
        EXPECT_TRUE(read_file(in) == encrypted) << "the encrypted file changed";
        return fs::exists(out) ? After::Both : After::Previous;
      });
  std::cout << "decryption of 1.5 MiB (" << full << " s): " << t.killed << " kills, " << t.both
            << " left both files, " << t.completed << " had completed\n";
  EXPECT_EQ(t.killed, kKillsEach);
}

// On a file system without unnamed files the output is written under a hidden name first. A
// kill leaves that hidden file: owner-only, whatever the umask or the folder's default ACL, and
// left where it is by the next output in the folder, as is a file of the user's of that form.
TEST_F(Crash, KilledDecryptionLeavesItsHiddenFileOwnerOnlyAndInPlace) {
  constexpr int kills = 10;
  const std::string plain = faults::random_bytes(3 << 18, 13);
  const fs::path out = files_ / "mid.bin", in = files_ / "mid.brim", other = files_ / "other.txt";
  const fs::path users = files_ / ".brimsafe-0123456789abcdef.tmp";
  write_file(out, plain);
  ASSERT_TRUE(brim_encrypt::encrypt_file(out.string(), false, 1, "undefined"));
  const std::string encrypted = read_file(in);
  const mode_t old_mask = ::umask(022);
  struct Variant {
    const char* what;
    std::vector<std::string> flags;
    const char* overwrite;
    bool acl = false;  // the folder's default ACL names another user
  };
  for (const Variant& v : {Variant{"without unnamed files", {"--no-tmpfile"}, "0"},
                           Variant{"without unnamed files, replacing", {"--no-tmpfile"}, "1"},
                           Variant{"without unnamed files or locks, under a default ACL",
                                   {"--no-tmpfile", "--no-flock"}, "0", true}}) {
    SCOPED_TRACE(v.what);
    if (v.acl && !testing_support::set_default_acl(files_.path(), testing_support::kNamedUserAcl)) {
      std::cout << "no POSIX ACLs here: " << v.what << " did not run\n";
      continue;
    }
    std::vector<std::string> argv = {BRIM_FAULT_DRIVER};
    argv.insert(argv.end(), v.flags.begin(), v.flags.end());
    for (const char* a : {"decrypt", in.c_str(), "secret", v.overwrite}) argv.emplace_back(a);
    const auto reset = [&] {
      for (const auto& name : faults::entries(files_.path())) fs::remove(files_ / name);
      write_file(in, encrypted);
    };
    reset();
    const double full = full_run(argv);
    ASSERT_EQ(read_file(out), plain);
    int left = 0;
    const Tally t = kill_repeatedly(argv, full, seed() + 5, reset, [&] {
      std::set<std::string> hidden;
      for (const auto& name : faults::entries(files_.path())) {
        if (name == in.filename() || name == out.filename()) continue;
        EXPECT_TRUE(faults::hidden_form(name)) << "something stray in the folder: " << name;
        EXPECT_TRUE(faults::closed_to_others(files_ / name)) << name << " can be read by others";
        hidden.insert(name);
      }
      left += !hidden.empty();
      if (fs::exists(out)) {
        EXPECT_TRUE(read_file(out) == plain) << "an incomplete output";
      }
      const After after = !fs::exists(in) ? After::Completed : fs::exists(out) ? After::Both : After::Previous;
      if (fs::exists(in)) {
        EXPECT_TRUE(read_file(in) == encrypted) << "the encrypted file changed";
      }
      // The next output in the folder takes nothing away.
      write_file(other, "next");
      write_file(users, "the user's own");
      EXPECT_TRUE(brim_encrypt::encrypt_file(other.string(), false, 1, "undefined"));
      for (const auto& name : hidden) EXPECT_TRUE(fs::exists(files_ / name)) << name << " was removed";
      EXPECT_EQ(read_file(users), "the user's own");
      return after;
    }, env(), kills);
    std::cout << "decryption of 768 KiB, " << v.what << " (" << full << " s): " << t.killed
              << " kills, " << left << " left a hidden file\n";
    EXPECT_EQ(t.killed, kills);
    // Most kills land in the block loop, while the hidden file exists.
    EXPECT_GT(left, 0);
  }
  ::umask(old_mask);
}

// A decryption that is writing its hidden file while other outputs are made in the same
// folder: its file is owner-only while it has that name, and stays; the decryption finishes
// with the whole output, which then has the rights of a plain create in that folder.
TEST_F(Crash, LiveWriterKeepsItsHiddenFile) {
  const std::string plain = faults::random_bytes(3 << 20, 14);
  struct Row {
    const char* what;
    mode_t umask;
    bool acl;
  };
  for (const Row& r : {Row{"umask 027", 027, false}, Row{"a default ACL naming another user", 022, true}}) {
    SCOPED_TRACE(r.what);
    TempFolder box;
    if (r.acl && !testing_support::set_default_acl(box.path(), testing_support::kNamedUserAcl)) {
      std::cout << "no POSIX ACLs here: " << r.what << " did not run\n";
      continue;
    }
    const fs::path out = box / "big.bin", in = box / "big.brim";
    write_file(out, plain);
    ASSERT_TRUE(brim_encrypt::encrypt_file(out.string(), false, 1, "undefined"));
    const mode_t old_mask = ::umask(r.umask);
    std::atomic<bool> done{false};
    faults::RunResult result;
    std::thread writer([&] {
      result = faults::run({BRIM_FAULT_DRIVER, "--no-tmpfile", "decrypt", in.string(), "secret"}, env());
      done = true;
    });
    int outputs = 0;
    bool seen = false;
    while (!done) {
      for (const auto& name : faults::entries(box.path())) {
        if (!faults::hidden_form(name)) continue;
        // Mode and size from one look: the empty probe of the folder's rights has a plain
        // create's mode for a moment, then goes; a file that is gone or empty exposes nothing.
        struct stat st{};
        if (::lstat((box / name).c_str(), &st) != 0 || st.st_size == 0) continue;
        seen = true;
        EXPECT_EQ(st.st_mode & 077, 0u) << name;
      }
      if (!seen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const fs::path other = box / ("other" + std::to_string(outputs) + ".txt");
      write_file(other, "next");
      EXPECT_TRUE(brim_encrypt::encrypt_file(other.string(), false, 1, "undefined"));
      ++outputs;
    }
    writer.join();
    const testing_support::Access plain_create = testing_support::plain_create_access(box.path());
    ::umask(old_mask);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(seen);
    EXPECT_GT(outputs, 0);
    ASSERT_TRUE(fs::exists(out));
    EXPECT_TRUE(read_file(out) == plain);
    EXPECT_FALSE(fs::exists(in));
    EXPECT_EQ(testing_support::access_of(out), plain_create);
    std::cout << outputs << " outputs made beside the live writer, " << r.what << "\n";
  }
}

// The checks of the in-process output tests, run by the driver: without unnamed files;
// without unnamed files, locks or rename flags; and where a file can have only one name (no
// unnamed files, rename flags or links, no folder syncs), so that it is named through an
// empty placeholder.
class DriverOutputs : public Crash {
 protected:
  static testing_support::RunOperation driver(std::vector<std::string> options) {
    return [options](testing_support::Operation op, const fs::path& path, bool overwrite) {
      std::vector<std::string> argv = {BRIM_FAULT_DRIVER};
      argv.insert(argv.end(), options.begin(), options.end());
      if (op == testing_support::Operation::Encrypt) argv.insert(argv.end(), {"encrypt", path.string()});
      else argv.insert(argv.end(), {"decrypt", path.string(), "secret"});
      argv.push_back(overwrite ? "1" : "0");
      const auto r = faults::run(argv, env());
      EXPECT_EQ(r.exit_code, 0) << r.out;
      return r.exit_code == 0;
    };
  }
  static inline const std::vector<std::vector<std::string>> kOptions = {
      {"--no-tmpfile"},
      {"--no-tmpfile", "--no-flock", "--no-rename-flags"},
      faults::kOneNamePerFile};
};

TEST_F(DriverOutputs, OutputsHaveTheRightsOfAPlainCreate) {
  for (const auto& options : kOptions) {
    SCOPED_TRACE(testing::PrintToString(options));
    TempFolder folder;
    testing_support::check_output_access(folder.path(), driver(options));
  }
}

TEST_F(DriverOutputs, FilesNamedLikeHiddenFilesAreOrdinaryFiles) {
  for (const auto& options : kOptions) {
    SCOPED_TRACE(testing::PrintToString(options));
    TempFolder folder;
    testing_support::check_hidden_form_names_are_ordinary(folder.path(), driver(options));
  }
}

// Once the next use of the key folder has settled what a kill left, a first creation has left
// no key file or a whole new pair, a replacement the old pair or the new one, and nothing else.
TEST_F(Crash, KilledProfileCreationLeavesThePreviousStateOrTheNewPair) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacement" : "first creation");
    TempFolder home;
    const fs::path keys = home / "brimsafe";
    const auto old_private = read_file(keys_->key_folder() / "private.key");
    const auto old_public = read_file(keys_->key_folder() / "public.key");
    const std::vector<std::string> argv = {BRIM_FAULT_DRIVER, "create", "new", replace ? "1" : "0"};
    const auto reset = [&] {
      for (const auto& name : faults::entries(home.path())) fs::remove_all(home / name);
      if (!replace) return;
      fs::create_directory(keys);
      write_file(keys / "private.key", old_private);
      write_file(keys / "public.key", old_public);
    };
    reset();
    const double full = full_run(argv, env(home.path()));
    ASSERT_TRUE(faults::pair_matches(keys, "new"));

    const Tally t = kill_repeatedly(
        argv, full, seed() + 2 + replace, reset,
        [&] {
          bool pair = false;
          const std::string problem = faults::settle_keys(keys, {}, pair);
          EXPECT_EQ(problem, "");
          if (!pair) {
            EXPECT_FALSE(replace) << "the old pair is gone";
            return After::Previous;
          }
          if (read_file(keys / "private.key") == old_private && read_file(keys / "public.key") == old_public)
            return After::Previous;
          EXPECT_TRUE(faults::pair_matches(keys, "new")) << "a pair that does not work";
          return After::Completed;
        },
        env(home.path()), kProfileKillsEach);
    std::cout << (replace ? "profile replacement (" : "first profile creation (") << full
              << " s): " << t.killed << " kills, " << t.completed << " had completed\n";
    EXPECT_EQ(t.killed, kProfileKillsEach);
  }
}

}  // namespace
