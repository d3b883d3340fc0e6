// Profile creations in separate processes at the same moment, into one key folder: exactly
// one succeeds, the pair left is that one's, and the others are refused, leaving nothing
// stray. Half the rounds run as on a network file system: no locks, no rename flags and no
// unnamed files.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "faults/harness.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// Each creation spends about a second in key generation and the derivation, so the rounds
// are few. Stores that take a few milliseconds seldom meet by chance: every file sync is
// slowed (under strace, where it is installed), so that each store lasts long enough for the
// others to reach the key folder while it runs.
constexpr int kRounds = 8;

std::vector<std::string> creation(std::size_t i, bool slowed, bool network) {
  std::vector<std::string> argv;
  if (slowed)
    argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
            "inject=fsync:delay_enter=100000"};
  argv.push_back(BRIM_FAULT_DRIVER);
  if (network) argv.insert(argv.end(), {"--no-flock", "--no-rename-flags", "--no-tmpfile"});
  argv.insert(argv.end(), {"create", "password " + std::to_string(i), "0"});
  return argv;
}

bool strace_present() {
  return faults::run({"strace", "-V"}, {}).exit_code == 0;
}

TEST(ProfileRace, OfCreationsAtOnceOneOwnsThePairAndTheOthersAreRefused) {
  const bool slow = strace_present();
  if (!slow) std::cout << "strace not found: the stores meet only by chance\n";
  for (int round = 0; round < kRounds; ++round) {
    const bool network = round >= kRounds / 2;
    SCOPED_TRACE("round " + std::to_string(round) + (network ? ", as on a network file system" : ""));
    TempFolder home;
    const fs::path keys = home / "brimsafe";
    // Every other round the key folder is there already, with a file of the user's.
    std::map<std::string, std::string> user_files;
    if (round % 2 == 1) {
      fs::create_directory(keys);
      user_files["notes.txt"] = "kept";
      write_file(keys / "notes.txt", "kept");
    }
    // LeakSanitizer cannot run under ptrace; leaks are checked by the in-process tests.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CONFIG_HOME", home.path().string()},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    std::array<faults::RunResult, 3> results;
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < results.size(); ++i)
      runs.emplace_back([&, i] { results[i] = faults::run(creation(i, slow, network), env); });
    for (auto& t : runs) t.join();

    int winner = -1;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i].exit_code == 0) {
        EXPECT_EQ(winner, -1) << "two creations reported success";
        winner = static_cast<int>(i);
      } else {
        EXPECT_EQ(results[i].exit_code, 1);
        EXPECT_EQ(results[i].out, "fail\nUnable to store the keys.\n");
      }
    }
    ASSERT_NE(winner, -1) << "no creation succeeded";
    bool pair = false;
    EXPECT_EQ(faults::settle_keys(keys, user_files, pair), "");
    EXPECT_TRUE(pair);
    EXPECT_TRUE(faults::pair_matches(keys, "password " + std::to_string(winner)))
        << "the pair left is not the one whose creation reported success";
  }
}

}  // namespace
