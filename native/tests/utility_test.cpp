/*
 * Checks the big-endian byte-to-integer conversions and the default key folder lookup. Conversion
 * cases compare the unsigned and signed readings, and check failure for unsupported lengths.
 * Folder cases set XDG_CONFIG_HOME and HOME through ScopedEnv, which restores them afterwards, and
 * check the returned path without creating it. One case forks a child under another user id to see
 * the lookup fail silently.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "brim_encrypt/utility/bytes.hpp"
#include "brim_encrypt/utility/key_folder.hpp"
#include "support/temp_folder.hpp"

using namespace brim_encrypt::utility;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using Bytes = std::vector<std::uint8_t>;

TEST(ByteConversion, BigEndianByLength) {
  // The signed reading sign-extends from the top bit of the given length, so {0xFF} reads as 255
  // or -1, and {0xFF, 0xFE} reads as 65534 or -2.
  struct Row { Bytes in; std::uint64_t u; std::int64_t i; };
  const std::vector<Row> rows = {
      {{0x01, 0x00}, 256, 256},
      {{0xFF}, 255, -1},
      {{0x7F}, 127, 127},
      {{0xFF, 0xFE}, 65534, -2},
      {{0x80, 0x00, 0x00, 0x00}, 2147483648u, -2147483648LL},
      {Bytes(8, 0xFF), 18446744073709551615u, -1},
      {{0, 0, 0, 0, 0, 0, 0, 0x16}, 22, 22},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(be_bytes_to_u64(r.in), r.u);
    EXPECT_EQ(be_bytes_to_i64(r.in), r.i);
  }
}

TEST(ByteConversion, SixteenBytesKeepTheLowSixtyFourBits) {
  Bytes b;
  // The bytes are 1 to 16, so the last eight, 0x09 to 0x10, form the expected value.
  for (int k = 1; k <= 16; ++k) b.push_back(static_cast<std::uint8_t>(k));
  const std::uint64_t low = 0x090A0B0C0D0E0F10ull;
  EXPECT_EQ(be_bytes_to_u64(b), low);
  EXPECT_EQ(be_bytes_to_i64(b), static_cast<std::int64_t>(low));
  // Overwriting the high eight bytes must leave both results unchanged.
  for (int k = 0; k < 8; ++k) b[k] = 0xEE;
  EXPECT_EQ(be_bytes_to_u64(b), low);
  EXPECT_EQ(be_bytes_to_i64(b), static_cast<std::int64_t>(low));
}

TEST(ByteConversion, OtherLengthsFail) {
  // Zero length included, each listed size must give an empty result; the streamed n names the
  // failing size.
  for (std::size_t n : {0, 3, 5, 7, 9, 15, 17}) {
    EXPECT_FALSE(be_bytes_to_u64(Bytes(n, 1))) << n;
    EXPECT_FALSE(be_bytes_to_i64(Bytes(n, 1))) << n;
  }
}

TEST(KeyFolder, FollowsTheConfigurationFolder) {
  TempFolder tmp;
  struct Row {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;  // relative to tmp; empty: the user database's home
  };
  const std::string t = tmp.path().string();
  // An absolute XDG_CONFIG_HOME is used as given, while a relative, empty or unset one falls back
  // to HOME plus .config; each result keeps a trailing slash.
  const std::vector<Row> rows = {
      {t + "/cfg", t + "/home", t + "/cfg/brimsafe/"},
      {std::string("relative/cfg"), t + "/home", t + "/home/.config/brimsafe/"},
      {std::string(""), t + "/home", t + "/home/.config/brimsafe/"},
      {std::nullopt, t + "/home", t + "/home/.config/brimsafe/"},
  };
  // Declaring ScopedEnv inside the loop restores both variables before the next row sets them.
  for (const auto& r : rows) {
    ScopedEnv xdg("XDG_CONFIG_HOME", r.xdg);
    ScopedEnv home("HOME", r.home);
    auto p = get_default_path(app::BaseDirectory::AppConfig);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->string(), *r.expected);
    EXPECT_EQ((*p / "private.key").string(), *r.expected + "private.key");
    EXPECT_FALSE(std::filesystem::exists(*p)) << "the folder must not be created";
  }
}

TEST(KeyFolder, WithoutHomeUsesTheUserDatabaseElseFails) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto p = get_default_path(app::BaseDirectory::AppConfig);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->string().ends_with("/.config/brimsafe/"));
  // An account that the user database does not know has no folder at all; the failure
  // prints nothing. Only root can become such an account, in a child process.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take an unknown user id";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    // Both output streams go into the pipe, so any text the lookup prints reaches the parent's
    // read.
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Exit code 3 separates a failed setuid from 1, a found path, and 0, the expected failure.
    if (setuid(54321) != 0) _exit(3);
    _exit(get_default_path(app::BaseDirectory::AppConfig) ? 1 : 0);
  }
  // Closing the parent's write end first lets read see end of file once the child exits, instead
  // of blocking.
  close(out[1]);
  char buf[64];
  ssize_t printed = read(out[0], buf, sizeof buf);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an unknown account must give the empty failure";
  EXPECT_EQ(printed, 0) << "nothing may be printed";
}

TEST(KeyFolder, TwoCallsGiveEqualPaths) {
  TempFolder tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path().string());
  auto a = get_default_path(app::BaseDirectory::AppConfig);
  auto b = get_default_path(app::BaseDirectory::AppConfig);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}
