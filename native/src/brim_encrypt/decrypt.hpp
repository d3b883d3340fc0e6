#pragma once
// Decryption of one `brim` file back into the plain file beside it, with the private key
// that the password unlocks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "brim_encrypt/core_error.hpp"
#include "brim_encrypt/file_display.hpp"
#include "brim_encrypt/file_format.hpp"
#include "brim_encrypt/key_access.hpp"
#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/pem.hpp"

namespace brim_encrypt {

// Decrypts `path` (photo.brim holding jpg -> photo.jpg) and deletes it once the plain file
// is complete and on disk. On failure the encrypted file is untouched and no partial output
// is left.
// Checks in this order: a path that names no regular file (a NUL in it names none), and the
// opened input once more; the header; then the "Load key" line, written on every call whose
// header was read; a stored extension that no file name can hold; only then the key folder
// and private.key (open_key_file), and the password; then the output name.
std::expected<FileDisplay, CoreError> decrypt_file(std::string_view path, bool overwrite,
                                                   std::string_view password);

// Reads the header from the start of `file`, leaving the position at the first block.
std::expected<FileHeader, CoreError> read_header(const OpenFile& file);

// Exactly `n` bytes from the current position; the end of the file is an error.
std::expected<std::vector<std::uint8_t>, CoreError> read_bytes(const OpenFile& file,
                                                               std::size_t n);

// Unseals "private.key", opened and checked by open_key_file, with `password`; the file is
// closed.
std::expected<RsaKey, CoreError> load_private_key(std::string_view password, KeyFile key);
// Writes the "Load key" line, then does the same with the key folder resolved and checked here.
std::expected<RsaKey, CoreError> load_private_key(std::string_view password);

// Blocks are read and chunks written a batch at a time, to keep system calls off the
// profile; a batch is also what one worker decrypts at a time.
inline constexpr std::size_t DECRYPT_BATCH_BLOCKS = 64;

// The block loop: decrypts every block from the current position of `in_fd` to `out_fd`.
// A stream with no block, or whose last block holds a full chunk, was cut short.
std::expected<void, CoreError> decrypt_blocks(int in_fd, int out_fd, EVP_PKEY* private_key);

}  // namespace brim_encrypt
