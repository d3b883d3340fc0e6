#include "brim_encrypt/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brim_encrypt::file_io {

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

std::expected<void, IoError> sync_parent_folder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto synced = sync_file(fd);
  ::close(fd);
  return synced;
}

std::expected<void, IoError> commit_output(int out_fd, const std::filesystem::path& output,
                                           const std::filesystem::path& input) {
  if (auto s = sync_file(out_fd); !s) return s;
  if (auto s = sync_parent_folder(output); !s) return s;
  if (::unlink(input.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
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
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

OutputGuard::~OutputGuard() {
  if (fd_ < 0) return;
  struct stat open_file {}, named {};
  if (::fstat(fd_, &open_file) != 0 || ::lstat(path_.c_str(), &named) != 0) return;
  if (open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino)
    ::unlink(path_.c_str());
}

}  // namespace brim_encrypt::file_io
