// Kills the driver with SIGKILL at seeded random moments of a multi-MiB encryption and of
// a decryption, and checks after each kill that the user's data survived: the input whole,
// or the input gone and a complete output in its place. A partial output may stay, since the
// kill took the chance to remove it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>

#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "faults/harness.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

constexpr int kKillsEach = 20;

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

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_CONFIG_HOME", keys_->config_home().string()}};
  }
  // The driver's run time without a kill, after checking that such a run succeeds.
  double full_run(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = faults::run(argv, env());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  enum class After { InputKept, InputKeptBesidePartialOutput, Completed };
  struct Tally {
    int killed = 0, partial = 0, completed = 0;
  };

  // Kills runs of `argv` at random moments until kKillsEach of them were killed. `reset` lays
  // the input down again before each run; `check` tests the invariant after it.
  Tally kill_repeatedly(const std::vector<std::string>& argv, double full, unsigned seed,
                        const std::function<void()>& reset, const std::function<After()>& check) {
    std::mt19937 gen(seed);
    double window = full;
    Tally t;
    // A run that ends before its kill is checked too but not counted; the window then shrinks,
    // since a busy machine's baseline time may have been long.
    for (int i = 0; t.killed < kKillsEach && i < 3 * kKillsEach; ++i) {
      reset();
      const double delay = std::uniform_real_distribution<double>(0.0, window)(gen);
      const auto r = faults::run(argv, env(), delay);
      t.killed += r.killed;
      if (!r.killed) window *= 0.8;
      SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(delay) + " s");
      switch (check()) {
        case After::InputKept: break;
        case After::InputKeptBesidePartialOutput: ++t.partial; break;
        case After::Completed: ++t.completed; break;
      }
    }
    return t;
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
        if (!fs::exists(in)) {
          EXPECT_TRUE(faults::decrypts_to(out, key_.get(), plain)) << "plain file gone, output incomplete";
          return After::Completed;
        }
        EXPECT_EQ(read_file(in), plain) << "the plain file changed";
        return fs::exists(out) ? After::InputKeptBesidePartialOutput : After::InputKept;
      });
  std::cout << "encryption of 4 MiB (" << full << " s): " << t.killed << " kills, " << t.partial
            << " left a partial output, " << t.completed << " had completed\n";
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
        if (!fs::exists(in)) {
          EXPECT_EQ(read_file(out), plain) << "encrypted file gone, output incomplete";
          return After::Completed;
        }
        EXPECT_EQ(read_file(in), encrypted) << "the encrypted file changed";
        return fs::exists(out) && read_file(out) != plain ? After::InputKeptBesidePartialOutput
                                                          : After::InputKept;
      });
  std::cout << "decryption of 1.5 MiB (" << full << " s): " << t.killed << " kills, " << t.partial
            << " left a partial output, " << t.completed << " had completed\n";
  EXPECT_EQ(t.killed, kKillsEach);
}

}  // namespace
