#pragma once
// Changing a file while an operation is reading it: `action` runs on a thread of its own as
// soon as the file is first read (inotify), and the destructor waits for it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace testing_support {

class OnFirstRead {
 public:
  OnFirstRead(const std::filesystem::path& path, std::function<void()> action);
  ~OnFirstRead();
  OnFirstRead(const OnFirstRead&) = delete;
  OnFirstRead& operator=(const OnFirstRead&) = delete;
  // Whether the action ran; false after the destructor's wait means the file was never read.
  bool ran() const { return ran_; }

 private:
  int inotify_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> ran_{false};
  std::thread thread_;
};

// Flips the lowest bit of the file's first byte in place and puts its times back, so that
// only the change time tells of the write.
void flip_first_byte_keeping_times(const std::filesystem::path& path);

}  // namespace testing_support
