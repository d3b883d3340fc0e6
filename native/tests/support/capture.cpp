/*
 * Points descriptors 1 and 2 at anonymous temporary files for the life of a StreamCapture, so even
 * direct writes to them are captured. The constructor flushes stdio first so earlier buffered text
 * is not captured, then saves the original descriptors with dup. The destructor flushes again and
 * restores them. out and err read with pread from offset 0, so reading never moves the offset that
 * later writes use.
 */
#include "support/capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

namespace {

int temp_fd() {
  char name[] = "/tmp/brimsafe-capture-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // Unlinking at once leaves the file reachable only through fd, so it disappears when the
  // descriptor is closed.
  unlink(name);
  return fd;
}

std::string contents(int fd) {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace

StreamCapture::StreamCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  out_file_ = temp_fd();
  err_file_ = temp_fd();
  dup2(out_file_, 1);
  dup2(err_file_, 2);
}

StreamCapture::~StreamCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  close(out_file_);
  close(err_file_);
}

std::string StreamCapture::out() const { return contents(out_file_); }
std::string StreamCapture::err() const { return contents(err_file_); }

}  // namespace testing_support
