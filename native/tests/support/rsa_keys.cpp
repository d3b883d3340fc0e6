/*
 * Makes RSA keys, writes their public halves as PEM in two structures, and encrypts or decrypts
 * single PKCS#1 v1.5 blocks through OpenSSL's EVP interface. encode runs an OSSL_ENCODER for the
 * chosen key parts and structure and copies the result into a std::string. EVP_PKEY_CTX values are
 * held in unique_ptrs, so every return and throw frees them. raw_encrypt throws on any failure.
 * raw_decrypt throws only when setup fails and reports bad padding as an empty optional.
 */
#include "support/rsa_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace testing_support {

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

std::string encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  // ok covers both a null encoder context and a failed encode. The context is freed before
  // throwing.
  const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("PEM encoding failed");
  // The encoder allocated data; it is copied and then released with OPENSSL_free.
  std::string text(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  return text;
}

}  // namespace

Pkey make_rsa_key(unsigned bits) {
  Pkey key(EVP_RSA_gen(bits));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

std::string pkcs1_public_pem(EVP_PKEY* key) {
  return encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "type-specific");
}

std::string spki_public_pem(EVP_PKEY* key) {
  return encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

Bytes raw_encrypt(EVP_PKEY* key, const Bytes& plain) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    throw std::runtime_error("encrypt init failed");
  // A block is as long as the modulus, so EVP_PKEY_get_size (256 for 2048 bits) sizes the buffer,
  // and length then reports the bytes written.
  Bytes block(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  size_t length = block.size();
  if (EVP_PKEY_encrypt(ctx.get(), block.data(), &length, plain.data(), plain.size()) <= 0)
    throw std::runtime_error("encrypt failed");
  block.resize(length);
  return block;
}

std::optional<Bytes> raw_decrypt(EVP_PKEY* key, const Bytes& block) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    throw std::runtime_error("decrypt init failed");
#ifdef OSSL_PKEY_PARAM_IMPLICIT_REJECTION
  // Where OpenSSL supports implicit rejection, turning it off makes bad padding fail the call
  // instead of yielding synthetic bytes. That failure is what lets this function return nullopt.
  unsigned int off = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_IMPLICIT_REJECTION, &off),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(ctx.get(), params);
#endif
  Bytes plain(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  size_t length = plain.size();
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, block.data(), block.size()) <= 0) {
    // Clears the error queue so the expected padding failure does not linger for later OpenSSL
    // calls.
    ERR_clear_error();
    return std::nullopt;
  }
  plain.resize(length);
  return plain;
}

}  // namespace testing_support
