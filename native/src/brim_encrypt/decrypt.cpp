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

// The output is named with the stored extension, and the writer stores whatever a name held
// after its last dot: only a "/", which would put the output in another folder, and a NUL,
// which no name can hold, are no part of a file name. ".." stays inside the name.
bool is_file_name_part(std::string_view extension) {
  return extension.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Whole, under the stream lock that the commands share, so lines never interleave.
void write_load_key_line() { app::write_stderr(LOAD_KEY_LINE); }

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

std::expected<RsaKey, CoreError> load_private_key(std::string_view password, KeyFile key) {
  if (!key.folder_found) return std::unexpected(CoreError::message("Unable to get default path"));
  if (!key.file) return std::unexpected(CoreError::io(IoError::from_errno(key.open_error)));
  // A read error is not reported by itself: the bytes read until then fail to unseal.
  const std::string sealed = read_key_file(key).bytes;
  key.file = OpenFile();

  auto unsealed = decrypt_with_password(password, sealed);
  if (!unsealed) return std::unexpected(unsealed.error());
  std::expected<RsaKey, CoreError> loaded = std::unexpected(CoreError::message(""));
  if (auto bad = check_utf8(*unsealed))
    loaded = std::unexpected(*bad);
  else
    loaded = private_key_from_pem(*unsealed);
  secure_wipe(*unsealed);
  return loaded;
}

std::expected<RsaKey, CoreError> load_private_key(std::string_view password) {
  write_load_key_line();
  auto key = open_key_file(PRIVATE_KEY_FILE);
  if (!key) return std::unexpected(key.error());
  return load_private_key(password, std::move(*key));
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
  // No file name holds a NUL: the system call would stop at it and use another file.
  if (path_text.empty() || path_text.find('\0') != std::string_view::npos ||
      ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(CoreError::message("No file found"));

  auto opened = open_input(path.c_str());
  if (!opened) return std::unexpected(opened.error());
  const OpenFile input = std::move(*opened);
  // What is read from here on; the encrypted file is deleted only while its path still names it.
  const auto read = file_io::identity_of(input.fd());
  if (!read) return std::unexpected(CoreError::io(read.error()));

  auto header = read_header(input);
  if (!header) return std::unexpected(header.error());

  write_load_key_line();
  // Refused before the key folder is touched: no key is read for an output that cannot be named.
  if (!is_file_name_part(header->extension))
    return std::unexpected(CoreError::message("Stored file extension is not a file name"));

  // A key file given as the input meets the header check like any other file: decryption
  // never writes into its input and deletes it only once it decrypted completely.
  auto key_file = open_key_file(PRIVATE_KEY_FILE);
  if (!key_file) return std::unexpected(key_file.error());
  auto key = load_private_key(password, std::move(*key_file));
  if (!key) return std::unexpected(key.error());

  const std::string name = path.filename().native();
  if (name.empty()) return std::unexpected(CoreError::context("Couldn't get filename"));
  std::string output_name = file_io::file_stem(file_io::file_stem(name));
  if (!header->extension.empty()) output_name += "." + header->extension;
  const fs::path output = path.parent_path() / output_name;

  // x.brim holding the extension brim would replace itself and then be deleted.
  if (overwrite && file_io::same_file(output, path))
    return std::unexpected(CoreError::message("Output file is the input file"));

  auto out = open_output_file(output, overwrite);
  if (!out) return std::unexpected(CoreError::io(out.error()));

  if (auto b = decrypt_blocks(input.fd(), out->fd(), key->get()); !b)
    return std::unexpected(b.error());

  if (auto c = file_io::commit_output(*out, path, input.fd(), *read, "File changed while it was being decrypted",
                                      CoreError::io(file_io::already_exists()));
      !c)
    return std::unexpected(c.error());

  FileDisplay record = FileDisplay::for_output(output, false);
  return record;
}

}  // namespace brim_encrypt
