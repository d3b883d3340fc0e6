#include "brim_encrypt/encrypt.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fatal.hpp"
#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/file_io.hpp"
namespace brim_encrypt {

namespace fs = std::filesystem;

namespace {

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

std::expected<RsaKey, CoreError> load_public_key(KeyFile key) {
  const auto failed = [] { return std::unexpected(CoreError::message("Unable to load public key")); };
  if (!key.file) return failed();
  const KeyText pem = read_key_file(key);
  if (!pem.complete) return failed();
  auto loaded = public_key_from_pem(pem.bytes);
  if (!loaded) return failed();
  // A modulus changed on disk still parses, and what it encrypts nothing can decrypt. OpenSSL's
  // own check refuses most such moduli (a small factor, an even or prime one).
  PkeyCtx check(EVP_PKEY_CTX_new(loaded->get(), nullptr));
  const bool accepted = check && EVP_PKEY_public_check(check.get()) == 1;
  ERR_clear_error();
  if (!accepted) return failed();
  return std::move(*loaded);
}

std::expected<RsaKey, CoreError> load_public_key() {
  auto key = open_key_file(PUBLIC_KEY_FILE);
  if (!key) return std::unexpected(key.error());
  return load_public_key(std::move(*key));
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
  // No file name holds a NUL: the system call would stop at it and use another file.
  if (path_text.empty() || path_text.find('\0') != std::string_view::npos ||
      ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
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

  // The key folder's checks come before the output is created, so a refused call writes
  // nothing. The key is read and checked here too, before the output exists; a key that fails
  // is reported where it is used, after the output and the plain file, whose failures come first.
  auto key_file = open_key_file(PUBLIC_KEY_FILE, &st);
  if (!key_file) return std::unexpected(key_file.error());
  auto key = load_public_key(std::move(*key_file));

  // Replacing the plain file with its own output would empty it before it is read.
  if (overwrite && file_io::same_file(output, path))
    return std::unexpected(CoreError::message("Output file is the input file"));

  auto out = open_output_file(output, overwrite);
  if (!out) return std::unexpected(CoreError::message("Couldn't create new file"));

  if (auto h = write_header(header, out->file()); !h) return std::unexpected(h.error());

  auto opened = open_input(path.c_str());
  if (!opened) return std::unexpected(opened.error());
  OpenFile plain = std::move(*opened);
  // What is read from here on; the plain file is deleted only while its path still names it.
  const auto read = file_io::identity_of(plain.fd());
  if (!read) return std::unexpected(CoreError::io(read.error()));

  if (!key) return std::unexpected(key.error());

  if (auto b = encrypt_blocks(plain.fd(), out->fd(), key->get()); !b)
    return std::unexpected(b.error());

  if (auto c = file_io::commit_output(*out, path, plain.fd(), *read, "File changed while it was being encrypted",
                                      CoreError::message("Couldn't create new file"));
      !c)
    return std::unexpected(c.error());

  FileDisplay record = FileDisplay::for_output(output, true);
  plain = OpenFile();
  return record;
}

}  // namespace brim_encrypt
