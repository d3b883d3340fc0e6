#include "brim_encrypt/encrypt.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fatal.hpp"
#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/file_io.hpp"
#include "brim_encrypt/utility/key_folder.hpp"

namespace brim_encrypt {

namespace fs = std::filesystem;

namespace {

std::string read_whole_file(const fs::path& path, bool& ok) {
  ok = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto n = file_io::read_full(fd, buffer.data(), buffer.size());
    if (!n) {
      ::close(fd);
      return {};
    }
    data.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) break;
  }
  ::close(fd);
  ok = true;
  return data;
}

// Seconds since 1970 of the last modification, the fraction dropped.
std::expected<std::int64_t, CoreError> modification_seconds(const struct stat& st) {
  const auto sec = st.st_mtim.tv_sec;
  const auto nsec = st.st_mtim.tv_nsec;
  if (sec < 0) {
    const double before = -(static_cast<double>(sec) + static_cast<double>(nsec) / 1e9);
    return std::unexpected(CoreError::time_before_epoch(before));
  }
  // time_t is a signed 64-bit count here, so a non-negative one always fits.
  static_assert(sizeof(sec) <= sizeof(std::int64_t));
  return static_cast<std::int64_t>(sec);
}

}  // namespace

std::expected<void, CoreError> write_header(const FileHeader& header, const OpenFile& file) {
  auto bytes = header_bytes(header);
  if (!bytes) return std::unexpected(CoreError::message("Invalid header parameter"));
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
    const IoError error = IoError::from_errno(errno);
    app::fatal_error("Unable to reset file cursor.: " + error.to_string(),
                     "src\\brim_encrypt\\mod");
  }
  if (auto w = file_io::write_all(file.fd(), bytes->data(), bytes->size()); !w)
    return std::unexpected(CoreError::key_codec_io(w.error()));
  if (auto s = file_io::sync_file(file.fd()); !s) return std::unexpected(CoreError::io(s.error()));
  return {};
}

std::expected<RsaKey, CoreError> load_public_key() {
  const auto failed = [] { return std::unexpected(CoreError::message("Unable to load public key")); };
  auto folder = utility::get_default_path(app::BaseDirectory::AppConfig);
  if (!folder) return failed();
  bool ok = false;
  const std::string pem = read_whole_file(*folder / "public.key", ok);
  if (!ok) return failed();
  auto key = public_key_from_pem(pem);
  if (!key) return failed();
  return std::move(*key);
}

std::expected<void, CoreError> encrypt_blocks(int plain_fd, int out_fd, EVP_PKEY* public_key) {
  const int key_size = EVP_PKEY_get_size(public_key);
  if (key_size <= 0) return std::unexpected(CoreError::rsa_from_openssl());
  // Padding is drawn afresh by OpenSSL for every call, from the generator of the thread
  // that computes the block.
  const BlockLoop loop{PLAIN_CHUNK_SIZE, static_cast<std::size_t>(key_size), ENCRYPT_BATCH_CHUNKS, true,
                       EVP_PKEY_encrypt, [public_key]() -> std::expected<PkeyCtx, CoreError> {
                         PkeyCtx ctx(EVP_PKEY_CTX_new(public_key, nullptr));
                         if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
                             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
                           return std::unexpected(CoreError::rsa_from_openssl());
                         return ctx;
                       }};
  auto end = run_block_loop(plain_fd, out_fd, loop);
  if (!end) return std::unexpected(std::move(end.error()));
  return {};
}

std::expected<FileDisplay, CoreError> encrypt_file(std::string_view path_text, bool overwrite,
                                                   std::uint16_t version,
                                                   std::string_view user_name) {
  const fs::path path{std::string(path_text)};
  struct stat st {};
  if (path_text.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(CoreError::message("No file found"));

  const std::string name = path.filename().native();
  const std::string extension = file_io::last_extension(name).value_or("");
  if (check_utf8(extension)) return std::unexpected(CoreError::message("Unable to read extension"));

  auto timestamp = modification_seconds(st);
  if (!timestamp) return std::unexpected(timestamp.error());

  const FileHeader header{version, 0, *timestamp, extension, std::string(user_name)};

  if (name.empty()) return std::unexpected(CoreError::context("Unknown location"));
  const fs::path output = path.parent_path() /
                          (file_io::file_stem(file_io::file_stem(name)) + "." +
                           std::string(ENCRYPTED_EXTENSION));

  // Replacing the plain file with its own output would empty it before it is read.
  if (overwrite && file_io::same_file(output, path))
    return std::unexpected(CoreError::message("Output file is the input file"));

  auto out = open_output_file(output, overwrite);
  if (!out) return std::unexpected(CoreError::message("Couldn't create new file"));
  file_io::OutputGuard guard(output, out->fd());

  if (auto h = write_header(header, *out); !h) return std::unexpected(h.error());

  OpenFile plain(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!plain) return std::unexpected(CoreError::io(IoError::from_errno(errno)));

  auto key = load_public_key();
  if (!key) return std::unexpected(key.error());

  if (auto b = encrypt_blocks(plain.fd(), out->fd(), key->get()); !b)
    return std::unexpected(b.error());

  if (auto c = file_io::commit_output(out->fd(), output, path); !c)
    return std::unexpected(CoreError::io(c.error()));
  guard.keep();

  FileDisplay record = FileDisplay::for_output(output, true);
  plain = OpenFile();
  *out = OpenFile();
  return record;
}

}  // namespace brim_encrypt
