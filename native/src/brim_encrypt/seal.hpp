#pragma once
// Sealing of one buffer with the user's password: Argon2id derives an AES-256-GCM-SIV key;
// the salt and the nonce are fixed constants, so a sealed buffer opens with the password
// alone. Layout: ciphertext followed by the 16-byte tag.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "brim_encrypt/core_error.hpp"

namespace brim_encrypt {

struct Argon2Params {
  int variant_id = 2;          // Argon2id
  unsigned version = 0x13;
  unsigned memory_kib = 16384;
  unsigned passes = 8;
  unsigned lanes = 8;
  unsigned output_length = 32;
};
inline constexpr Argon2Params ARGON2_PARAMS{};

inline constexpr std::size_t SEAL_TAG_SIZE = 16;

// Part of the stored form of "private.key": changing either value makes existing key
// files unreadable.
inline constexpr std::string_view SEAL_SALT = "brimsafe/private.key/seal-salt/1";
inline constexpr std::string_view SEAL_NONCE = "plain vector";
static_assert(SEAL_SALT.size() == 32 && SEAL_NONCE.size() == 12);

// An AES-256-GCM-SIV cipher keyed from a password.
class Cipher;
struct CipherDeleter {
  void operator()(Cipher* c) const;
};
using CipherHandle = std::unique_ptr<Cipher, CipherDeleter>;

// Starts the crypto libraries once per process. Done at start-up too: libgcrypt's start-up
// aborts the process when it cannot read its system settings, and that must not happen in
// the middle of a user's operation.
void init_crypto_libraries();

std::expected<CipherHandle, CoreError> derive_cipher(std::string_view password,
                                                     const std::array<std::uint8_t, 32>& salt);
std::expected<std::string, CoreError> encrypt_with_password(std::string_view password,
                                                            std::string_view data);
std::expected<std::string, CoreError> decrypt_with_password(std::string_view password,
                                                            std::string_view data);

// The two primitives underneath, reachable for checks against published vectors.
namespace seal_detail {

// Raw Argon2 output of `params.output_length` bytes, the lanes computed one after another
// on the calling thread.
std::expected<std::string, CoreError> argon2_hash(const Argon2Params& params,
                                                  std::string_view password,
                                                  std::string_view salt,
                                                  std::string_view secret = {},
                                                  std::string_view associated_data = {});

// AES-256-GCM-SIV with empty associated data: ciphertext followed by the tag, and back.
std::expected<std::string, CoreError> seal_with_key(std::string_view key32,
                                                    std::string_view nonce12,
                                                    std::string_view data);
std::expected<std::string, CoreError> open_with_key(std::string_view key32,
                                                    std::string_view nonce12,
                                                    std::string_view data);

}  // namespace seal_detail
}  // namespace brim_encrypt
