#pragma once
// RSA helpers for tests, written straight on OpenSSL so that the tests check the program's
// files against the library rather than against the program's own code.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey make_rsa_key(unsigned bits = 2048);

// "RSA PUBLIC KEY" / "RSA PRIVATE KEY" PEM text (PKCS#1).
std::string pkcs1_public_pem(EVP_PKEY* key);
// "PUBLIC KEY" PEM text (SubjectPublicKeyInfo): a valid key under the wrong label.
std::string spki_public_pem(EVP_PKEY* key);

// RSAES-PKCS1-v1_5 of `plain` with the public half of `key`.
Bytes raw_encrypt(EVP_PKEY* key, const Bytes& plain);
// The chunk inside `block`, or nothing when its padding is not valid (implicit rejection off).
std::optional<Bytes> raw_decrypt(EVP_PKEY* key, const Bytes& block);

}  // namespace testing_support
