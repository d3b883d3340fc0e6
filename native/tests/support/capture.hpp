#pragma once
// Captures what the process writes to standard output and standard error (the descriptors
// themselves, so direct writes are caught too) while the object lives.

#include <string>

namespace testing_support {

class StreamCapture {
 public:
  StreamCapture();
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  // What has been written so far.
  std::string out() const;
  std::string err() const;

 private:
  int saved_out_, saved_err_;
  int out_file_, err_file_;
};

}  // namespace testing_support
