#pragma once
// Encryption of one plain file into a `brim` file beside it, with the public key alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <openssl/evp.h>

#include "brim_encrypt/core_error.hpp"
#include "brim_encrypt/file_display.hpp"
#include "brim_encrypt/file_format.hpp"
#include "brim_encrypt/key_access.hpp"
#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/pem.hpp"

namespace brim_encrypt {

// Encrypts `path` into the same folder (photo.jpg -> photo.brim) and deletes it once the
// encrypted file is complete and on disk. On failure the plain file is untouched and no
// partial output is left.
// Checks in this order, so that a refused call creates nothing: a path that names no regular
// file (a NUL in it names none); its extension, time and folder; the key folder and
// public.key (open_key_file), which is read and checked at once; then the output, which is
// created last of all. A public.key that is missing, does not parse or fails OpenSSL's check
// is still reported after the output and the plain file were opened, as it always was.
std::expected<FileDisplay, CoreError> encrypt_file(std::string_view path, bool overwrite,
                                                   std::uint16_t version,
                                                   std::string_view user_name);

// Writes the header at the start of `file` in one write and flushes it to disk.
std::expected<void, CoreError> write_header(const FileHeader& header, const OpenFile& file);

// The public key from "public.key", opened and checked by open_key_file, if OpenSSL's public
// key check accepts it; the file is closed.
std::expected<RsaKey, CoreError> load_public_key(KeyFile key);
// The same with the key folder resolved and checked here.
std::expected<RsaKey, CoreError> load_public_key();

// Chunks are read and blocks written a batch at a time: one read and one write per block
// would cost a third of the time on system calls. A batch is also what one worker computes
// at a time, long enough that handing it over costs next to nothing.
inline constexpr std::size_t ENCRYPT_BATCH_CHUNKS = 256;

// The block loop: reads `plain_fd` to its end in PLAIN_CHUNK_SIZE chunks and appends one
// block per chunk to `out_fd`, ending with a short (possibly empty) chunk.
std::expected<void, CoreError> encrypt_blocks(int plain_fd, int out_fd, EVP_PKEY* public_key);

}  // namespace brim_encrypt
