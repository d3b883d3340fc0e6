// File operations of a user whose process limit leaves few threads or none: every run ends
// by itself, without a signal, and leaves the input whole or the right output. Root is not
// held to the limit, so each run drops to a user id of this test's own, which no other
// process uses; the limit counts every process of that user.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brim_encrypt/keys.hpp"
#include "faults/harness.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// Far beyond any run's time: a run that hangs is ended here and reported, not waited for.
constexpr double kHang = 600;

const std::string kStopped = "Stopped because the program is closing";

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root, to run the operations as a user of their own: the limit "
                      "counts every process of the user";
    user_ = 50000 + static_cast<unsigned>(::getpid()) % 10000;
    {
      testing_support::ScopedEnv home("XDG_CONFIG_HOME", config().string());
      ASSERT_TRUE(brim_encrypt::generate_keys(false, "secret").has_value());
    }
    fs::create_directory(files());
  }

  fs::path config() const { return root_ / "config"; }
  fs::path files() const { return root_ / "files"; }

  // Gives the fixture to the user, so that it is that user's own key folder and files.
  void hand_over() const {
    const std::string owner = std::to_string(user_);
    faults::run({"chown", "-R", owner + ":" + owner, root_.path().string()}, {});
  }

  // `args` as the test's user with at most `nproc` processes and threads.
  faults::RunResult run_limited(unsigned nproc, std::vector<std::string> args) const {
    hand_over();
    const std::string id = std::to_string(user_);
    std::vector<std::string> argv = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                     "--clear-groups", "prlimit",
                                     "--nproc=" + std::to_string(nproc), "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    // LeakSanitizer's exit check needs a thread of its own.
    return faults::run(argv, {{"XDG_CONFIG_HOME", config().string()}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                       kHang);
  }

  static void expect_ended(const faults::RunResult& r, const std::string& what) {
    EXPECT_FALSE(r.killed) << what << ": still running after " << kHang << " s";
    EXPECT_EQ(r.exit_code, 0) << what << ": ended by a signal or failed to start; " << r.out;
  }

  unsigned user_ = 0;
  TempFolder root_;
};

TEST_F(Limits, EncryptionAndDecryptionRoundTripWithFewThreadsOrNone) {
  for (unsigned nproc : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE("process limit " + std::to_string(nproc));
    // Several batches of blocks each way, so that the block threads are asked for. At
    // limit 1 no thread can be started at all, the password derivation's included.
    const std::string plain = faults::random_bytes(300'000 + nproc, nproc);
    const fs::path input = files() / ("f" + std::to_string(nproc) + ".dat");
    const fs::path brim = files() / ("f" + std::to_string(nproc) + ".brim");
    write_file(input, plain);

    const auto enc = run_limited(nproc, {BRIM_LIMIT_DRIVER, "encrypt", input.string()});
    expect_ended(enc, "encryption");
    EXPECT_TRUE(enc.out.starts_with("ok\n")) << enc.out;
    EXPECT_FALSE(fs::exists(input));

    const auto dec = run_limited(nproc, {BRIM_LIMIT_DRIVER, "decrypt", brim.string(), "secret"});
    expect_ended(dec, "decryption");
    EXPECT_TRUE(dec.out.starts_with("ok\n")) << dec.out;
    EXPECT_FALSE(fs::exists(brim));
    ASSERT_TRUE(fs::exists(input));
    EXPECT_TRUE(read_file(input) == plain) << "the decrypted file differs from the original";
  }
}

TEST_F(Limits, StopEndsAnEncryptionWithoutThreads) {
  // About a second of RSA work on one thread; the stop comes long before its end.
  const std::string plain = faults::random_bytes(24 << 20, 7);
  const fs::path input = files() / "big.dat";
  write_file(input, plain);
  const auto r = run_limited(1, {BRIM_LIMIT_DRIVER, "--stop-after", "200", "encrypt", input.string()});
  expect_ended(r, "stopped encryption");
  EXPECT_EQ(r.out, "fail\n" + kStopped + "\n");
  EXPECT_TRUE(read_file(input) == plain) << "the input changed";
  EXPECT_EQ(faults::entries(files()), std::set<std::string>{"big.dat"});
}

// Through the dispatcher: without a worker thread the call is answered at once as a failed
// call of its command; with one it runs.
TEST_F(Limits, AFileCommandWithoutAWorkerThreadIsAnswered) {
  const std::string plain = "plain text";
  const fs::path input = files() / "c.dat";
  const fs::path brim = files() / "c.brim";
  write_file(input, plain);
  const std::string not_started =
      " err = Os {\n    code: 11,\n    kind: WouldBlock,\n"
      "    message: \"Resource temporarily unavailable\",\n}\n";

  auto r = run_limited(1, {BRIM_LIMIT_DRIVER, "--dispatch", "encrypt", input.string()});
  expect_ended(r, "encryption refused");
  EXPECT_EQ(r.out, "[src\\main:33]" + not_started + "rejected\nnull\n");
  EXPECT_EQ(read_file(input), plain);

  r = run_limited(2, {BRIM_LIMIT_DRIVER, "--dispatch", "encrypt", input.string()});
  expect_ended(r, "encryption on one worker");
  EXPECT_TRUE(r.out.starts_with("resolved\n")) << r.out;
  ASSERT_TRUE(fs::exists(brim));

  r = run_limited(1, {BRIM_LIMIT_DRIVER, "--dispatch", "decrypt", brim.string(), "secret"});
  expect_ended(r, "decryption refused");
  EXPECT_EQ(r.out, "[src\\main:53]" + not_started + "rejected\nnull\n");
  EXPECT_TRUE(fs::exists(brim));

  r = run_limited(2, {BRIM_LIMIT_DRIVER, "--dispatch", "decrypt", brim.string(), "secret"});
  expect_ended(r, "decryption on one worker");
  EXPECT_TRUE(r.out.find("resolved\n") != std::string::npos) << r.out;
  EXPECT_EQ(read_file(input), plain);
}

}  // namespace
