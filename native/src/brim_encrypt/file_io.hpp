#pragma once
// File helpers shared by encryption and decryption: exact reads and whole writes on raw
// descriptors, flushing a file and its folder, the name rules, and the removal of an
// output that was not finished.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "brim_encrypt/core_error.hpp"

namespace brim_encrypt::file_io {

// Reads until `size` bytes are in or the file ends; the count read. Short and interrupted
// reads are repeated, so only the last call on a file can return less than `size`.
std::expected<std::size_t, IoError> read_full(int fd, std::uint8_t* buffer, std::size_t size);

// Writes all `size` bytes, repeating short and interrupted writes.
std::expected<void, IoError> write_all(int fd, const std::uint8_t* buffer, std::size_t size);

// fsync of an open file.
std::expected<void, IoError> sync_file(int fd);

// fsync of the folder that holds `file`, so that its entry is on disk.
std::expected<void, IoError> sync_parent_folder(const std::filesystem::path& file);

// The last step of an operation: the finished output and its folder entry reach the disk,
// and only then is the input deleted, so the data is whole on disk at every moment.
std::expected<void, IoError> commit_output(int out_fd, const std::filesystem::path& output,
                                           const std::filesystem::path& input);

// The text after the last dot of a file name, unless that dot is the name's first character
// ("notes." has the empty extension; "README", ".bashrc" and ".." have none).
std::optional<std::string> last_extension(std::string_view name);

// The name without its last extension and that extension's dot.
std::string file_stem(std::string_view name);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string to_text_lossy(std::string_view bytes);

// True when both paths exist and name the same file (links followed), which also catches
// names that differ only in case on a file system that ignores case.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the output at `path` on destruction unless `keep()` was called, but only while the
// path still names the file open as `fd`: a failed operation leaves no partial output.
class OutputGuard {
 public:
  OutputGuard(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~OutputGuard();
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  void keep() { fd_ = -1; }

 private:
  std::filesystem::path path_;
  int fd_;
};

}  // namespace brim_encrypt::file_io
