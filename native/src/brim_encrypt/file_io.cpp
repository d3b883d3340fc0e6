#include "brim_encrypt/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace brim_encrypt {

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> OpenFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;  // on Linux the descriptor is gone even when close reports an error
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

namespace file_io {

std::expected<std::size_t, IoError> read_full(int fd, std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, IoError> write_all(int fd, const std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0)
      return std::unexpected(
          IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

namespace {

constexpr std::string_view TEMP_PREFIX = ".brimsafe-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t TEMP_RANDOM_BYTES = 8;
constexpr int TEMP_ATTEMPTS = 16;

int open_retrying(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new empty file under a fresh hidden name in the folder. The exclusive create makes it
// surely this call's own, whatever else is there.
std::expected<std::pair<OpenFile, std::string>, IoError> create_hidden(int dir_fd, mode_t mode) {
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    std::string name = temporary_name();
    const int fd = open_retrying(dir_fd, name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{OpenFile(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

// The permission bits that a plain create of a file with `mode` gets in the folder, from the
// umask or the folder's default ACL as the file system applies them: learnt from such a file,
// made empty and removed at once, so that holding them for that moment exposes nothing.
std::expected<mode_t, IoError> plain_create_mode(int dir_fd, mode_t mode) {
  auto probe = create_hidden(dir_fd, mode);
  if (!probe) return std::unexpected(probe.error());
  struct stat st {};
  const bool known = ::fstat(probe->first.fd(), &st) == 0;
  const int error = errno;
  // Should it stay, it is empty.
  (void)unlink_if_names(dir_fd, probe->second, probe->first.fd());
  if (!known) return std::unexpected(IoError::from_errno(error));
  return st.st_mode & 07777;
}

// How a file system says that it cannot give a file a second name.
bool no_second_names(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

}  // namespace

std::string temporary_name() {
  std::uint8_t random[TEMP_RANDOM_BYTES] = {};
  if (RAND_bytes(random, sizeof random) != 1) {
    // Uniqueness is all that is needed here, and an exclusive create checks it anyway.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter++ ^ static_cast<std::uint64_t>(::getpid()) << 32;
    std::memcpy(random, &n, sizeof n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name(TEMP_PREFIX);
  for (auto b : random) {
    name += HEX[b >> 4];
    name += HEX[b & 0x0f];
  }
  name += TEMP_SUFFIX;
  return name;
}

bool names_file(int dir_fd, const std::string& name, int fd) {
  struct stat open_file {}, named {};
  return ::fstat(fd, &open_file) == 0 &&
         ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(open_file, named);
}

std::expected<void, IoError> unlink_if_names(int dir_fd, const std::string& name, int fd) {
  struct stat open_file {}, named {};
  if (::fstat(fd, &open_file) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  if (same_inode(open_file, named) && ::unlinkat(dir_fd, name.c_str(), 0) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

int lock_without_waiting(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

std::expected<void, IoError> sync_folder(int dir_fd) {
  // The folder may be open for search only; a sync needs it open for reading.
  OpenFile folder(open_retrying(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!folder) return {};
  auto synced = sync_file(folder.fd());
  if (!synced && synced.error().os_code() == EINVAL) return {};
  return synced;
}

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& path,
                                                      bool replace, unsigned mode) {
  OutputFile out;
  out.name_ = path.filename().native();
  out.replace_ = replace;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // Search rights are all that a plain create needs; a drop box (-wx) cannot be read.
  out.folder_ = OpenFile(open_retrying(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!out.folder_) return std::unexpected(IoError::from_errno(errno));

  const auto file_mode = static_cast<mode_t>(mode);
  out.file_ = OpenFile(open_retrying(out.folder_.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, file_mode));
  if (out.file_) {
    if (!replace) return out;  // linked straight to its final name
    // The commit gives it a hidden name before the final one; until then it is owner-only.
    struct stat st {};
    if (::fstat(out.file_.fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    out.final_mode_ = st.st_mode & 07777;
    out.widen_ = (out.final_mode_ & 0700) != out.final_mode_;
    if (out.widen_ && ::fchmod(out.file_.fd(), out.final_mode_ & 0700) != 0)
      return std::unexpected(IoError::from_errno(errno));
    return out;
  }
  // Kernels and file systems without unnamed files say so in one of these ways.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(IoError::from_errno(errno));
  // The hidden file is made owner-only. A mode for its owner alone is already what a plain
  // create would give it; any other is learnt first and set once the file is named.
  if ((file_mode & 0700) != file_mode) {
    auto plain = plain_create_mode(out.folder_.fd(), file_mode);
    if (!plain) return std::unexpected(plain.error());
    out.final_mode_ = *plain;
    out.widen_ = (out.final_mode_ & 0700) != out.final_mode_;
  }
  auto hidden = create_hidden(out.folder_.fd(), file_mode & 0700);
  if (!hidden) return std::unexpected(hidden.error());
  out.file_ = std::move(hidden->first);
  out.temp_name_ = std::move(hidden->second);
  return out;
}

OutputFile::~OutputFile() {
  if (file_ && !named_ && !temp_name_.empty()) (void)unlink_if_ours(temp_name_);
}

std::expected<void, IoError> OutputFile::link_as(const std::string& name) {
  // Linking an unnamed file needs its /proc entry, or AT_EMPTY_PATH where /proc is missing.
  const std::string proc = "/proc/self/fd/" + std::to_string(file_.fd());
  if (::linkat(AT_FDCWD, proc.c_str(), folder_.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno == ENOENT &&
      ::linkat(file_.fd(), "", folder_.fd(), name.c_str(), AT_EMPTY_PATH) == 0)
    return {};
  return std::unexpected(IoError::from_errno(errno));
}

// The hidden file takes the final name, which must be free: by a rename that refuses an
// existing name, else by a link, else over a placeholder of its own.
std::expected<void, IoError> OutputFile::name_without_replacing() {
  const int dir = folder_.fd();
  if (::renameat2(dir, temp_name_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(IoError::from_errno(errno));
  // No RENAME_NOREPLACE on this file system: a link refuses an existing name as well.
  if (::linkat(dir, temp_name_.c_str(), dir, name_.c_str(), 0) != 0) {
    if (!no_second_names(errno)) return std::unexpected(IoError::from_errno(errno));
    return rename_over_placeholder();
  }
  named_ = true;  // so that a failure below leaves the hidden name to the file alone
  // A hidden second name of the output must not outlive the call unnoticed: the call fails,
  // and both names keep the file owner-only.
  return unlink_if_ours(temp_name_);
}

// The name is taken by an exclusive create of an empty owner-only file, which a plain rename
// then replaces. While this call holds it, the placeholder is locked, so that whoever clears
// an empty file left at a name by a kill leaves this one alone; and it is the one at the name,
// or the name is someone else's now.
std::expected<void, IoError> OutputFile::rename_over_placeholder() {
  const int dir = folder_.fd();
  OpenFile placeholder(
      open_retrying(dir, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!placeholder) return std::unexpected(IoError::from_errno(errno));
  // Someone clearing a leftover took it first; it goes, and the name with it.
  if (lock_without_waiting(placeholder.fd()) == EWOULDBLOCK) return std::unexpected(IoError::from_errno(EEXIST));
  struct stat own {}, named {};
  int error = 0;
  if (::fstat(placeholder.fd(), &own) != 0 ||
      ::fstatat(dir, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    error = errno == ENOENT ? EEXIST : errno;
  else if (!same_inode(own, named))
    error = EEXIST;
  else if (::renameat(dir, temp_name_.c_str(), dir, name_.c_str()) != 0)
    error = errno;
  if (error == 0) return {};
  // A placeholder of this call's that still holds the name goes again.
  (void)unlink_if_names(dir, name_, placeholder.fd());
  return std::unexpected(IoError::from_errno(error));
}

std::expected<void, IoError> OutputFile::commit() {
  if (auto s = sync_file(file_.fd()); !s) return s;
  if (temp_name_.empty() && !replace_) {
    // An unnamed file linked in: an entry that appeared meanwhile is refused, not replaced.
    if (auto l = link_as(name_); !l) return l;
  } else {
    if (temp_name_.empty()) {
      // Linking cannot replace an entry, so the file takes a hidden name first.
      for (int attempt = 0;; ++attempt) {
        std::string temp = temporary_name();
        auto l = link_as(temp);
        if (l) {
          temp_name_ = std::move(temp);
          break;
        }
        if (l.error().os_code() != EEXIST || attempt + 1 == TEMP_ATTEMPTS) return l;
      }
    }
    const int dir = folder_.fd();
    std::expected<void, IoError> renamed;
    if (replace_) {
      if (::renameat(dir, temp_name_.c_str(), dir, name_.c_str()) != 0)
        renamed = std::unexpected(IoError::from_errno(errno));
    } else {
      renamed = name_without_replacing();
    }
    if (!renamed) {
      if (!named_) (void)unlink_if_ours(temp_name_);
      temp_name_.clear();
      return renamed;
    }
    temp_name_.clear();
  }
  named_ = true;
  if (widen_ && ::fchmod(file_.fd(), final_mode_) != 0) return std::unexpected(IoError::from_errno(errno));
  widen_ = false;
  return sync_folder(folder_.fd());
}

std::expected<void, IoError> OutputFile::unlink_if_ours(const std::string& name) {
  return unlink_if_names(folder_.fd(), name, file_.fd());
}

IoError already_exists() {
  return IoError::custom(IoErrorKind::AlreadyExists, "This file already exists. ");
}

std::expected<FileIdentity, IoError> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_nlink};
}

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the open input still holds what was read. A delete or a rename, of the file or over
// its name, changes its change time, so that time counts only while the link count is the
// same and the path still names the file (on a network file system a deleted open file may
// keep its link count under a hidden name). What remains is a write that put the
// modification time back.
std::expected<bool, CoreError> content_intact(int fd, const std::filesystem::path& path,
                                              const FileIdentity& read) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(CoreError::io(IoError::from_errno(errno)));
  if (st.st_size != read.size || !same_time(st.st_mtim, read.modified)) return false;
  if (same_time(st.st_ctim, read.changed) || st.st_nlink != read.links) return true;
  struct stat named {};
  return ::stat(path.c_str(), &named) != 0 || !same_inode(named, st);
}

}  // namespace

std::expected<void, CoreError> commit_output(OutputFile& output, const std::filesystem::path& input,
                                             int input_fd, const FileIdentity& read,
                                             std::string_view changed_message,
                                             const CoreError& name_taken) {
  const auto changed = [&] { return std::unexpected(CoreError::message(std::string(changed_message))); };
  auto intact = content_intact(input_fd, input, read);
  if (!intact) return std::unexpected(intact.error());
  if (!*intact) return changed();
  if (auto c = output.commit(); !c) {
    if (!output.named() && c.error().os_code() == EEXIST) return std::unexpected(name_taken);
    return std::unexpected(CoreError::io(c.error()));
  }
  // From here the output stays, whatever happens to the input. A path that names nothing any
  // more gives the error that deleting it would.
  struct stat named {};
  if (::stat(input.c_str(), &named) != 0) return std::unexpected(CoreError::io(IoError::from_errno(errno)));
  if (named.st_dev != read.device || named.st_ino != read.inode) return changed();
  // Checked again just before the delete: what changed while the output was being named is
  // kept beside it.
  intact = content_intact(input_fd, input, read);
  if (!intact) return std::unexpected(intact.error());
  if (!*intact) return changed();
  if (::unlink(input.c_str()) != 0) return std::unexpected(CoreError::io(IoError::from_errno(errno)));
  return {};
}

std::optional<std::string> last_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string file_stem(std::string_view name) {
  if (!last_extension(name)) return std::string(name);
  return std::string(name.substr(0, name.rfind('.')));
}

std::string to_text_lossy(std::string_view bytes) {
  // One replacement character for each invalid sequence, as the usual lossy decoders do.
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (auto fault = find_utf8_fault(bytes, i)) {
    out.append(bytes.substr(i, fault->valid_up_to - i));
    out += "\xEF\xBF\xBD";
    i = fault->error_len ? fault->valid_up_to + *fault->error_len : bytes.size();
  }
  out.append(bytes.substr(i));
  return out;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return same_inode(sa, sb);
}

}  // namespace file_io
}  // namespace brim_encrypt

