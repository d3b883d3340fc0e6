#include "app/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace app {

namespace {

// Set once at start, before any other thread exists; read-only afterwards.
bool stream_absent[3] = {false, false, false};

void write_whole(int fd, std::mutex& lock, std::string_view text) {
  if (stream_absent[fd]) return;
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

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    stream_absent[fd] = true;
    // The lower numbers are open by now, so the new descriptor takes this one. Without
    // /dev/null the root folder, opened read-only, holds the number and refuses writes.
    int held = ::open("/dev/null", O_RDWR);
    if (held < 0) held = ::open("/", O_RDONLY | O_DIRECTORY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

void write_stderr(std::string_view text) { write_whole(STDERR_FILENO, stderr_lock, text); }
void write_stdout(std::string_view text) { write_whole(STDOUT_FILENO, stdout_lock, text); }

}  // namespace app
