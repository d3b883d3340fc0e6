#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/streams.hpp"
#include "support/temp_folder.hpp"

namespace {

// Runs in a child process: closes `closed`, guards the streams, then opens a file and writes a
// line to both streams. The exit code names the first check that failed.
int guarded_child(const std::vector<int>& closed, const std::string& file) {
  for (int fd : closed) ::close(fd);
  app::guard_standard_streams();
  struct stat null_st {};
  if (::stat("/dev/null", &null_st) != 0) return 9;
  for (int fd : closed) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 10 + fd;
    if (!S_ISCHR(st.st_mode) || st.st_rdev != null_st.st_rdev) return 20 + fd;
  }
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out <= 2) return 30;  // a later file took a standard stream's number
  app::write_stdout("a line for standard output\n");
  app::write_stderr("a line for standard error\n");
  ::close(out);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size != 0) return 40;
  return 0;
}

}  // namespace

TEST(StandardStreams, ClosedOnesHoldDevNullAndNoLineReachesALaterFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempFolder dir;
  const std::vector<std::vector<int>> cases = {{1, 2}, {0, 1, 2}, {2}, {0}};
  for (const auto& closed : cases) {
    const std::string file = (dir / "out").string();
    EXPECT_EXIT(std::_Exit(guarded_child(closed, file)), testing::ExitedWithCode(0), "")
        << "closed: " << testing::PrintToString(closed);
  }
}
