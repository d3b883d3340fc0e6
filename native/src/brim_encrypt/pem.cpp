/*
 * Converts RSA keys to and from PKCS#1 PEM text through OpenSSL. Writing passes the key to
 * OpenSSL's type-specific PEM encoder, which fills a memory BIO, then copies the text out with
 * each LF turned into CR. Reading does the reverse. It first turns CR and CR LF line ends into LF
 * and reads the first PEM block. It accepts the block only if its label matches exactly and it has
 * no headers, then decodes its DER with the d2i function passed in. When the input is a private
 * key, its LF copy is wiped on every return.
 */
#include "brim_encrypt/pem.hpp"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace brim_encrypt {
namespace {

// Compared exactly with the block's label, so a public block handed to the private reader is
// refused, and the reverse.
constexpr const char* PRIVATE_LABEL = "RSA PRIVATE KEY";
constexpr const char* PUBLIC_LABEL = "RSA PUBLIC KEY";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};

// Keeps only the reason of the oldest queued OpenSSL error. It then empties the queue so that a
// later failure does not report a stale reason.
CoreError codec_error(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error()) {
    if (const char* reason = ERR_reason_error_string(code)) {
      text += ": ";
      text += reason;
    }
  }
  ERR_clear_error();
  return CoreError::key_codec(std::move(text));
}

// OpenSSL's PKCS#1 ("type-specific") PEM encoder, its LF line ends turned into lone CRs.
std::expected<std::string, CoreError> encode(const EVP_PKEY* key, int selection) {
  // A null or non-RSA key is refused before any encoder is looked up.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return std::unexpected(CoreError::key_codec("not an RSA key"));
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr));
  // A context can be created with no matching encoder in it, and encoding through it could only
  // fail, so that case is refused up front.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
    return std::unexpected(codec_error("no PKCS#1 PEM encoder"));
  // A memory BIO clears its buffer when it grows and when it is freed.
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::unexpected(codec_error("out of memory"));
  if (OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1)
    return std::unexpected(codec_error("PEM encoding failed"));
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  if (mem == nullptr || mem->length == 0)
    return std::unexpected(codec_error("PEM encoding failed"));

  std::string out;
  out.reserve(mem->length);  // exact size up front: no reallocation leaves a copy behind
  for (std::size_t i = 0; i < mem->length; ++i) {
    const char c = mem->data[i];
    // "-----BEGIN RSA PUBLIC KEY-----\nMIIB..." becomes "-----BEGIN RSA PUBLIC KEY-----\rMIIB...",
    // with the same length.
    out.push_back(c == '\n' ? '\r' : c);
  }
  return out;
}

// OpenSSL's PEM reader splits lines on LF only.
std::string to_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // A CR LF pair yields a single LF, so "a\r\nb" and "a\rb" both become "a\nb", and "a\nb" is
      // copied unchanged.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Reads one PEM block with exactly `label` and no headers, and hands its DER to `decode`.
template <class Decode>
std::expected<RsaKey, CoreError> decode(std::string_view pem, const char* label, bool secret,
                                        Decode decode_der) {
  std::string text = to_line_feeds(pem);
  // The destructor runs on every return, the early ones included, so a private key's text never
  // outlives this call.
  struct Wipe {
    std::string& t;
    bool on;
    ~Wipe() {
      if (on) secure_wipe(t);
    }
  } wipe{text, secret};

  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(codec_error("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // On success OpenSSL allocates the label, the headers and the DER, and all three are freed
  // below.
  if (PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1)
    return std::unexpected(codec_error("no PEM block"));
  const bool label_ok = std::strcmp(name, label) == 0;
  const bool header_ok = header[0] == '\0';
  // Starts out as the label-or-header error and is replaced only when both checks pass.
  std::expected<RsaKey, CoreError> result = std::unexpected(CoreError::key_codec(
      std::string("expected a PEM block labelled \"") + label + "\" without headers"));
  if (label_ok && header_ok) {
    const unsigned char* p = der;
    EVP_PKEY* key = decode_der(&p, der_len);
    if (key == nullptr) {
      result = std::unexpected(codec_error("invalid PKCS#1 key"));
    } else if (p != der + der_len) {
      EVP_PKEY_free(key);
      result = std::unexpected(CoreError::key_codec("trailing bytes after the PKCS#1 key"));
    } else {
      result = RsaKey(key);
    }
  }
  // Freed on every path after a successful read. The DER is cleared first because it may hold
  // private numbers.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(der, static_cast<std::size_t>(der_len));
  ERR_clear_error();
  return result;
}

}  // namespace

std::expected<std::string, CoreError> private_key_to_pem(const EVP_PKEY* key) {
  // The whole key pair is selected, which makes the type-specific encoder write the private "RSA
  // PRIVATE KEY" block.
  return encode(key, OSSL_KEYMGMT_SELECT_KEYPAIR);
}

std::expected<std::string, CoreError> public_key_to_pem(const EVP_PKEY* key) {
  return encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
}

std::expected<RsaKey, CoreError> private_key_from_pem(std::string_view pem) {
  return decode(pem, PRIVATE_LABEL, true, [](const unsigned char** p, long len) {
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, len);
  });
}

std::expected<RsaKey, CoreError> public_key_from_pem(std::string_view pem) {
  return decode(pem, PUBLIC_LABEL, false, [](const unsigned char** p, long len) {
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, len);
  });
}

void secure_wipe(std::string& text) {
  // capacity() excludes the terminator's slot; that byte is wiped too.
  OPENSSL_cleanse(text.data(), text.capacity() + 1);
  // Clears the string only after the bytes are cleansed, so the length no longer covers the wiped
  // buffer.
  text.clear();
}

}  // namespace brim_encrypt
