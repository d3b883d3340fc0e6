#include "brim_encrypt/decrypt.hpp"

#include "app/streams.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fatal.hpp"
#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/file_io.hpp"
#include "brim_encrypt/seal.hpp"
#include "brim_encrypt/utility/bytes.hpp"
#include "brim_encrypt/utility/key_folder.hpp"

namespace brim_encrypt {

namespace fs = std::filesystem;

namespace {

std::expected<PkeyCtx, CoreError> decryption_context(EVP_PKEY* private_key) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(private_key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::unexpected(CoreError::rsa_from_openssl());
#ifdef OSSL_PKEY_PARAM_IMPLICIT_REJECTION
  // Implicit rejection would turn a damaged block into random plain bytes without an error.
  // The only party that can feed this loop is the local user, so there is no remote padding
  // oracle to hide, and a damaged file must be reported.
  unsigned int off = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_IMPLICIT_REJECTION, &off),
                         OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0)
    return std::unexpected(CoreError::rsa_from_openssl());
#endif
  return ctx;
}

constexpr std::string_view LOAD_KEY_LINE =
    "[src\\brim_encrypt\\mod:66] \"Load key\" = \"Load key\"\n";

std::expected<std::uint64_t, CoreError> read_be(const OpenFile& file, std::size_t n) {
  auto bytes = read_bytes(file, n);
  if (!bytes) return std::unexpected(bytes.error());
  // 1, 2 and 8 are lengths the conversion takes, so it cannot fail here.
  return utility::be_bytes_to_u64(std::move(*bytes)).value_or(0);
}

std::expected<std::string, CoreError> read_text(const OpenFile& file) {
  auto length = read_be(file, 1);
  if (!length) return std::unexpected(length.error());
  auto bytes = read_bytes(file, static_cast<std::size_t>(*length));
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (auto bad = check_utf8(text)) return std::unexpected(*bad);
  return text;
}

// Whatever could be read: a read error just leaves the bytes that then fail to unseal.
std::string read_to_end(int fd) {
  std::string data;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto n = file_io::read_full(fd, buffer.data(), buffer.size());
    if (!n) break;
    data.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) break;
  }
  return data;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CoreError> read_bytes(const OpenFile& file,
                                                               std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  auto got = file_io::read_full(file.fd(), bytes.data(), n);
  if (!got)
    return std::unexpected(CoreError::message("Couldn't read from file: " + got.error().to_string()));
  if (*got < n)
    return std::unexpected(CoreError::message("Couldn't read from file: " + unexpected_eof().to_string()));
  return bytes;
}

std::expected<FileHeader, CoreError> read_header(const OpenFile& file) {
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
    const IoError error = IoError::from_errno(errno);
    app::fatal_error("Unable to reset file cursor: " + error.to_string(), "src\\brim_encrypt\\mod");
  }
  auto magic = read_bytes(file, FILE_MAGIC.size());
  if (!magic) return std::unexpected(magic.error());
  const std::string magic_text(magic->begin(), magic->end());
  if (auto bad = check_utf8(magic_text)) return std::unexpected(*bad);
  if (magic_text != FILE_MAGIC) return std::unexpected(CoreError::message("Wrong file formate"));

  FileHeader header;
  auto version = read_be(file, 2);
  if (!version) return std::unexpected(version.error());
  header.version = static_cast<std::uint16_t>(*version);
  auto header_length = read_be(file, 2);
  if (!header_length) return std::unexpected(header_length.error());
  header.header_length = static_cast<std::uint16_t>(*header_length);
  auto timestamp = read_bytes(file, 8);
  if (!timestamp) return std::unexpected(timestamp.error());
  header.timestamp = utility::be_bytes_to_i64(std::move(*timestamp)).value_or(0);
  auto extension = read_text(file);
  if (!extension) return std::unexpected(extension.error());
  header.extension = std::move(*extension);
  auto user_name = read_text(file);
  if (!user_name) return std::unexpected(user_name.error());
  header.user_name = std::move(*user_name);
  return header;
}

std::expected<RsaKey, CoreError> load_private_key(std::string_view password) {
  // Whole, under the stream lock that the commands share, so lines never interleave.
  app::write_stderr(LOAD_KEY_LINE);

  auto folder = utility::get_default_path(app::BaseDirectory::AppConfig);
  if (!folder) return std::unexpected(CoreError::message("Unable to get default path"));
  OpenFile key_file(::open((*folder / "private.key").c_str(), O_RDONLY | O_CLOEXEC));
  if (!key_file) return std::unexpected(CoreError::io(IoError::from_errno(errno)));
  const std::string sealed = read_to_end(key_file.fd());
  key_file = OpenFile();

  auto unsealed = decrypt_with_password(password, sealed);
  if (!unsealed) return std::unexpected(unsealed.error());
  std::expected<RsaKey, CoreError> key = std::unexpected(CoreError::message(""));
  if (auto bad = check_utf8(*unsealed))
    key = std::unexpected(*bad);
  else
    key = private_key_from_pem(*unsealed);
  secure_wipe(*unsealed);
  return key;
}

std::expected<void, CoreError> decrypt_blocks(int in_fd, int out_fd, EVP_PKEY* private_key) {
  const int key_size = EVP_PKEY_get_size(private_key);
  if (key_size <= 0) return std::unexpected(CoreError::rsa_from_openssl());
  const std::size_t block_size = static_cast<std::size_t>(key_size);
  // A partial block at the end is handed over as it is; its padding check fails.
  const BlockLoop loop{block_size, block_size, DECRYPT_BATCH_BLOCKS, false, EVP_PKEY_decrypt,
                       [private_key] { return decryption_context(private_key); }};
  auto end = run_block_loop(in_fd, out_fd, loop);
  if (!end) return std::unexpected(std::move(end.error()));
  // The writer always ends with a short chunk: anything else lost its tail.
  if (end->last_read % block_size == 0 &&
      (end->operations == 0 || end->last_output_length == PLAIN_CHUNK_SIZE))
    return std::unexpected(CoreError::message("Encrypted file is incomplete"));
  return {};
}

std::expected<FileDisplay, CoreError> decrypt_file(std::string_view path_text, bool overwrite,
                                                   std::string_view password) {
  const fs::path path{std::string(path_text)};
  struct stat st {};
  if (path_text.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(CoreError::message("No file found"));

  OpenFile input(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!input) return std::unexpected(CoreError::io(IoError::from_errno(errno)));

  auto header = read_header(input);
  if (!header) return std::unexpected(header.error());

  auto key = load_private_key(password);
  if (!key) return std::unexpected(key.error());

  const std::string name = path.filename().native();
  if (name.empty()) return std::unexpected(CoreError::context("Couldn't get filename"));
  // A stored extension comes from a file name, so it never holds a separator; one that does
  // would put the output outside the folder.
  if (header->extension.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return std::unexpected(CoreError::message("Wrong file formate"));
  std::string output_name = file_io::file_stem(file_io::file_stem(name));
  if (!header->extension.empty()) output_name += "." + header->extension;
  const fs::path output = path.parent_path() / output_name;

  // x.brim holding the extension brim would replace itself and then be deleted.
  if (overwrite && file_io::same_file(output, path))
    return std::unexpected(CoreError::message("Output file is the input file"));

  auto out = open_output_file(output, overwrite);
  if (!out) return std::unexpected(CoreError::io(out.error()));
  file_io::OutputGuard guard(output, out->fd());

  if (auto b = decrypt_blocks(input.fd(), out->fd(), key->get()); !b)
    return std::unexpected(b.error());

  if (auto c = file_io::commit_output(out->fd(), output, path); !c)
    return std::unexpected(CoreError::io(c.error()));
  guard.keep();

  FileDisplay record = FileDisplay::for_output(output, false);
  *out = OpenFile();
  return record;
}

}  // namespace brim_encrypt
