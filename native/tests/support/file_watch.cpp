/*
 * Runs a callback on its own thread the first time a watched file is read, and rewrites a file's
 * first byte without changing its access and modification times. The thread polls the inotify
 * descriptor and the read end of a pipe. The destructor writes to the pipe to wake the thread if
 * no read came, then joins it, so the action runs at most once and has ended before the object
 * goes.
 */
#include "support/file_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

OnFirstRead::OnFirstRead(const std::filesystem::path& path, std::function<void()> action) {
  inotify_ = ::inotify_init1(IN_CLOEXEC);
  if (inotify_ < 0 || ::inotify_add_watch(inotify_, path.c_str(), IN_ACCESS) < 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot watch " + path.string());
  thread_ = std::thread([this, action = std::move(action)] {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // The action runs only on an inotify event. A wake from the stop pipe alone just ends the
    // thread.
    if (::poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN)) {
      action();
      ran_ = true;
    }
  });
}

OnFirstRead::~OnFirstRead() {
  [[maybe_unused]] auto w = ::write(stop_[1], "x", 1);
  thread_.join();
  ::close(inotify_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void flip_first_byte_keeping_times(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat before {};
  char byte = 0;
  const bool ok = fd >= 0 && ::fstat(fd, &before) == 0 && ::pread(fd, &byte, 1, 0) == 1 &&
                  (byte ^= 1, ::pwrite(fd, &byte, 1, 0) == 1);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  const bool restored = ok && ::futimens(fd, times) == 0;
  if (fd >= 0) ::close(fd);
  if (!restored) throw std::runtime_error("cannot rewrite " + path.string());
}

}  // namespace testing_support
