#pragma once
// File helpers shared by encryption, decryption and key creation: an owned descriptor, exact
// reads and whole writes, the output that takes its name only when complete, the check that
// an input is still what was read, and the name rules.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>

#include "brim_encrypt/core_error.hpp"

namespace brim_encrypt {

// An open file descriptor that is closed when released.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the error of close(2), if any.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

namespace file_io {

// Reads until `size` bytes are in or the file ends; the count read. Short and interrupted
// reads are repeated, so only the last call on a file can return less than `size`.
std::expected<std::size_t, IoError> read_full(int fd, std::uint8_t* buffer, std::size_t size);

// Writes all `size` bytes, repeating short and interrupted writes.
std::expected<void, IoError> write_all(int fd, const std::uint8_t* buffer, std::size_t size);

// fsync of an open file.
std::expected<void, IoError> sync_file(int fd);

// A file that is being written and has no name yet (or, on a file system that cannot make
// unnamed files, a hidden one of its own). Only commit() gives it its final name, in one
// step, so no one ever sees it half written; dropped before that, it leaves nothing behind.
// While a hidden name holds it, the file is owner-only, so that a process killed meanwhile
// leaves nothing that others can read. Such a leftover stays: no name tells it from a file of
// the user's, and nothing is ever removed for its name. Where a file can have only one name
// (no rename flags, no hard links), the final name is first taken by an empty owner-only
// placeholder, which the rename then replaces; a kill between the two leaves it empty.
class OutputFile {
 public:
  // A new empty file, open for reading and writing, in the folder of `path`. Once named it
  // has the mode and the ACL that a plain create of a new file with `mode` gets in that
  // folder. With `replace`, the commit replaces whatever entry has the final name (a symbolic
  // link itself, never its target); without, an entry there makes it fail with EEXIST.
  static std::expected<OutputFile, IoError> create(const std::filesystem::path& path,
                                                   bool replace, unsigned mode);
  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  const OpenFile& file() const { return file_; }
  int fd() const { return file_.fd(); }
  // The file reaches the disk, takes its final name, and the folder's entry reaches the disk
  // where the file system can sync a folder.
  std::expected<void, IoError> commit();
  // Whether the final name was given (also when the folder's fsync then failed).
  bool named() const { return named_; }

 private:
  OutputFile() = default;
  std::expected<void, IoError> link_as(const std::string& name);
  std::expected<void, IoError> unlink_if_ours(const std::string& name);
  std::expected<void, IoError> name_without_replacing();
  std::expected<void, IoError> rename_over_placeholder();

  OpenFile folder_;  // open for search only: the *at calls need no more
  OpenFile file_;
  std::string name_;       // the final name in folder_
  std::string temp_name_;  // a hidden name held before the final one, if any
  mode_t final_mode_ = 0;  // the mode the named file takes, where widen_
  bool widen_ = false;     // whether the file is owner-only until it is named
  bool replace_ = false;
  bool named_ = false;
};

// The already-exists error of an output name that is taken and may not be replaced.
IoError already_exists();

// A fresh hidden name of the form outputs use before their own, most likely free: whatever
// takes it must do so exclusively.
std::string temporary_name();

// Removes `name` from the folder `dir_fd` while it holds the open file `fd`, and only then: a
// name proves nothing. Fails when the name may hold the file still.
std::expected<void, IoError> unlink_if_names(int dir_fd, const std::string& name, int fd);

// Whether `name` in the folder `dir_fd` is the open file `fd` itself (no link followed).
bool names_file(int dir_fd, const std::string& name, int fd);

// Takes an exclusive flock on `fd` without waiting: 0, or the errno (EWOULDBLOCK while someone
// else holds it, ENOLCK where the file system has no locks).
int lock_without_waiting(int fd);

// Puts a folder's entries on disk. A folder that cannot be opened for reading (a drop box) or
// a file system that cannot sync a folder (EINVAL) is no failure: nothing more can be done.
std::expected<void, IoError> sync_folder(int dir_fd);

// What an input was when it was opened. Its content counts as unchanged while size and
// modification time are the same and, as long as its link count is too and its path still
// names it, its change time: that also catches a rewrite that put the modification time
// back, while a delete or a rename (which change the change time) leaves it intact.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  nlink_t links = 0;
};
std::expected<FileIdentity, IoError> identity_of(int fd);

// The last step of an operation on the input open as `input_fd`. When the content read
// changed under the call, the output is dropped and `changed_message` returned. Otherwise the
// finished output takes its name and reaches the disk (a name taken meanwhile gives
// `name_taken`), and then the input is deleted if its path still names the file read. A path
// that names nothing gives the delete's error; one that names another file, or content that
// changed after the naming, gives `changed_message`. A named output is never removed.
std::expected<void, CoreError> commit_output(OutputFile& output,
                                             const std::filesystem::path& input, int input_fd,
                                             const FileIdentity& read,
                                             std::string_view changed_message,
                                             const CoreError& name_taken);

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

}  // namespace file_io
}  // namespace brim_encrypt
