#include "app/streams.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace app {

namespace {

void write_whole(int fd, std::mutex& lock, std::string_view text) {
  std::lock_guard guard(lock);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no stream, or it is closed: the line is dropped
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex stderr_lock, stdout_lock;

}  // namespace

void write_stderr(std::string_view text) { write_whole(STDERR_FILENO, stderr_lock, text); }
void write_stdout(std::string_view text) { write_whole(STDOUT_FILENO, stdout_lock, text); }

}  // namespace app
