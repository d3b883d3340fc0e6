#include "brim_encrypt/key_access.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "brim_encrypt/file_io.hpp"
#include "brim_encrypt/utility/key_folder.hpp"

namespace brim_encrypt {

namespace {

// Another account that could write here could swap in a key of its own: files encrypted
// afterwards would open only for it. Root can replace any file anyway, so ssh trusts it too.
std::optional<CoreError> refuse_unsafe(const struct stat& st, const std::string& what) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return CoreError::message(what + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return CoreError::message(what + " can be written by group or others");
  return std::nullopt;
}

// Whether `input` is one of the key files, looked up through the opened folder.
std::optional<CoreError> refuse_key_file_input(int folder, const struct stat& input) {
  for (const std::string_view name : {PRIVATE_KEY_FILE, PUBLIC_KEY_FILE}) {
    struct stat st {};
    if (::fstatat(folder, std::string(name).c_str(), &st, 0) != 0) {
      // A name that leads to no file this user can reach cannot be the input.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) continue;
      return CoreError::io(IoError::from_errno(errno));
    }
    if (st.st_dev == input.st_dev && st.st_ino == input.st_ino)
      return CoreError::message("File is a key file of the profile");
  }
  return std::nullopt;
}

}  // namespace

std::expected<OpenedFile, int> open_without_waiting(int dir, const char* path, int flags) {
  OpenedFile opened;
  opened.file = OpenFile(::openat(dir, path, flags | O_NONBLOCK));
  if (!opened.file) return std::unexpected(errno);
  const int fd = opened.file.fd();
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || ::fstat(fd, &opened.st) != 0)
    return std::unexpected(errno);
  return opened;
}

std::expected<OpenFile, CoreError> open_input(const char* path) {
  auto opened = open_without_waiting(AT_FDCWD, path, O_RDWR | O_CLOEXEC);
  // Gone, or swapped for what is no regular file, since the path was checked.
  const bool names_none = opened ? !S_ISREG(opened->st.st_mode)
                                 : opened.error() == ENOENT || opened.error() == ENOTDIR ||
                                       opened.error() == EISDIR;
  if (names_none) return std::unexpected(CoreError::message("No file found"));
  if (!opened) return std::unexpected(CoreError::io(IoError::from_errno(opened.error())));
  return std::move(opened->file);
}

std::expected<KeyFile, CoreError> open_key_file(std::string_view name, const struct stat* input) {
  KeyFile key;
  const auto folder = utility::get_default_path(app::BaseDirectory::AppConfig);
  if (!folder) return key;
  key.folder_found = true;
  // While a creation's mark stands, "public.key" may not be the half of the "private.key"
  // beside it, and what it encrypted could never be opened: it counts as unreadable.
  const bool public_key = name == PUBLIC_KEY_FILE;
  if (!restore_key_folder(*folder, public_key) && public_key) {
    key.open_error = EBUSY;
    return key;
  }

  // The folder is held open, so the checks and the open below see one and the same folder.
  // O_PATH asks for search rights alone, as an open of folder/name does.
  OpenFile dir(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    key.open_error = errno;
    return key;
  }
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return std::unexpected(CoreError::io(IoError::from_errno(errno)));
  if (auto refused = refuse_unsafe(st, "Key folder")) return std::unexpected(*refused);
  if (input)
    if (auto refused = refuse_key_file_input(dir.fd(), *input)) return std::unexpected(*refused);

  // The file checked is the one opened, wherever a link led.
  auto opened = open_without_waiting(dir.fd(), std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (!opened) {
    key.open_error = opened.error();
    return key;
  }
  if (auto refused = refuse_unsafe(opened->st, "Key file " + std::string(name)))
    return std::unexpected(*refused);
  key.file = std::move(opened->file);
  key.regular = S_ISREG(opened->st.st_mode);
  return key;
}

KeyText read_key_file(const KeyFile& key) {
  KeyText text;
  // A FIFO would wait for a writer; a folder fails its first read anyway.
  if (!key.regular) return text;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto n = file_io::read_full(key.file.fd(), buffer.data(), buffer.size());
    if (!n) return text;
    text.bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) break;
  }
  text.complete = true;
  return text;
}

}  // namespace brim_encrypt
