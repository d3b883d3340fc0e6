#pragma once
// PKCS#1 RSA keys as PEM text whose every line ends with a lone carriage return, on top of
// OpenSSL's own codec (no Base64 or DER by hand).

#include <openssl/evp.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "brim_encrypt/core_error.hpp"

namespace brim_encrypt {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// An RSA key (private or public). Freeing it clears the private numbers.
using RsaKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Writes "RSA PRIVATE KEY" / "RSA PUBLIC KEY" PEM text with lone-CR line endings. The
// private text is to be wiped by the caller (secure_wipe) before it is released.
std::expected<std::string, CoreError> private_key_to_pem(const EVP_PKEY* key);
std::expected<std::string, CoreError> public_key_to_pem(const EVP_PKEY* key);

// Reads such text (lone CR, CR LF or LF line endings) into a key; the label must match.
std::expected<RsaKey, CoreError> private_key_from_pem(std::string_view pem);
std::expected<RsaKey, CoreError> public_key_from_pem(std::string_view pem);

// Wipes every byte of the string's buffer, its spare capacity included, then empties it.
void secure_wipe(std::string& text);

}  // namespace brim_encrypt
