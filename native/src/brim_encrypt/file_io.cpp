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
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    // One replacement character for the longest prefix of a sequence that could still have
    // been valid, as the usual lossy decoders do.
    std::size_t good = 0;
    if (need > 0) {
      for (std::size_t k = 1; k <= need && i + k < n; ++k) {
        const unsigned char cc = s[i + k];
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
        ++good;
      }
    }
    if (need > 0 && good == need) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += replacement;
      i += good + 1;
    }
  }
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
