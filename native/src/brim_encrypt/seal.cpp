#include "brim_encrypt/seal.hpp"

#include <argon2.h>
#include <gcrypt.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/fatal.hpp"
#include "brim_encrypt/pem.hpp"

namespace brim_encrypt {
namespace {

constexpr std::string_view ENCRYPT_FAILED = "Unable to encrypt the data";
constexpr std::string_view DECRYPT_FAILED = "Unable to decrypt the data";

std::array<std::uint8_t, 32> build_seal_salt() {
  std::array<std::uint8_t, 32> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(SEAL_SALT[i]);
  return salt;
}

std::string gcrypt_text(gcry_error_t err) { return gcry_strerror(err); }

// The derivation's 16 MiB of working memory comes straight from the kernel and goes back
// after every call. From the heap it would stay there, and what other threads allocate
// meanwhile can split it, so that the next call takes 16 MiB more.
int map_argon2_memory(std::uint8_t** memory, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  // Fresh memory is faulted in on every call: in 4 KiB pages that is 4096 faults, which
  // can cost more than the derivation itself. Without huge pages the advice is ignored.
  ::madvise(p, size, MADV_HUGEPAGE);
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

void unmap_argon2_memory(std::uint8_t* memory, std::size_t size) { ::munmap(memory, size); }

}  // namespace

void init_crypto_libraries() {
  // Another library in the process (the web view) may already have started libgcrypt.
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    if (gcry_check_version("1.10.0") == nullptr)
      app::fatal_error("libgcrypt 1.10 or later is required", "src\\brim_encrypt\\mod");
    // Nothing here asks for secure memory; this keeps libgcrypt from warning about it.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

class Cipher {
 public:
  // Keys AES-256-GCM-SIV with 32 bytes; empty on a library failure.
  static std::expected<CipherHandle, CoreError> from_key(const void* key32) {
    init_crypto_libraries();
    gcry_cipher_hd_t hd = nullptr;
    gcry_error_t err = gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0);
    if (err == 0) {
      err = gcry_cipher_setkey(hd, key32, 32);
      if (err != 0) gcry_cipher_close(hd);
    }
    if (err != 0)
      return std::unexpected(CoreError::message("Unable to set up the cipher: " + gcrypt_text(err)));
    return CipherHandle(new Cipher(hd));
  }

  ~Cipher() { gcry_cipher_close(hd_); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  std::expected<std::string, CoreError> seal(std::string_view nonce, std::string_view data) {
    std::string out(data.size() + SEAL_TAG_SIZE, '\0');
    if (!start(nonce) ||
        gcry_cipher_final(hd_) != 0 ||  // the whole message goes in one call
        gcry_cipher_encrypt(hd_, out.data(), data.size(), data.data(), data.size()) != 0 ||
        gcry_cipher_gettag(hd_, out.data() + data.size(), SEAL_TAG_SIZE) != 0)
      return std::unexpected(CoreError::message(std::string(ENCRYPT_FAILED)));
    return out;
  }

  std::expected<std::string, CoreError> open(std::string_view nonce, std::string_view data) {
    if (data.size() < SEAL_TAG_SIZE)
      return std::unexpected(CoreError::message(std::string(DECRYPT_FAILED)));
    const std::size_t n = data.size() - SEAL_TAG_SIZE;
    std::string out(n, '\0');
    // GCM-SIV derives the keystream from the tag, so the tag is given first; the library
    // compares the recomputed tag in constant time. On a mismatch `out` is dropped.
    if (!start(nonce) ||
        gcry_cipher_set_decryption_tag(hd_, data.data() + n, SEAL_TAG_SIZE) != 0 ||
        gcry_cipher_final(hd_) != 0 ||
        gcry_cipher_decrypt(hd_, out.data(), n, data.data(), n) != 0 ||
        gcry_cipher_checktag(hd_, data.data() + n, SEAL_TAG_SIZE) != 0)
      return std::unexpected(CoreError::message(std::string(DECRYPT_FAILED)));
    return out;
  }

 private:
  explicit Cipher(gcry_cipher_hd_t hd) : hd_(hd) {}

  bool start(std::string_view nonce) {
    return gcry_cipher_reset(hd_) == 0 &&
           gcry_cipher_setiv(hd_, nonce.data(), nonce.size()) == 0 &&
           gcry_cipher_authenticate(hd_, "", 0) == 0;  // empty associated data
  }

  gcry_cipher_hd_t hd_;
};

void CipherDeleter::operator()(Cipher* c) const { delete c; }

namespace seal_detail {

std::expected<std::string, CoreError> argon2_hash(const Argon2Params& params,
                                                  std::string_view password,
                                                  std::string_view salt,
                                                  std::string_view secret,
                                                  std::string_view associated_data) {
  // Argon2 encodes every input length in 32 bits.
  constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > limit || salt.size() > limit || secret.size() > limit ||
      associated_data.size() > limit)
    return std::unexpected(CoreError::argon2("an input is longer than 2^32 - 1 bytes"));

  std::string out(params.output_length, '\0');
  auto bytes = [](std::string_view s) {
    return s.empty() ? nullptr
                     : reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()));
  };
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = bytes(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = bytes(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = bytes(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = bytes(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.allocate_cbk = map_argon2_memory;
  ctx.free_cbk = unmap_argon2_memory;
  ctx.version = params.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // the inputs belong to the caller: not cleared here
  // The lanes of each slice one after another, on this thread: no thread is started.
  ctx.threads = 1;
  const int rc = argon2_ctx(&ctx, static_cast<argon2_type>(params.variant_id));
  if (rc != ARGON2_OK) return std::unexpected(CoreError::argon2(argon2_error_message(rc)));
  return out;
}

std::expected<std::string, CoreError> seal_with_key(std::string_view key32,
                                                    std::string_view nonce12,
                                                    std::string_view data) {
  if (key32.size() != 32 || nonce12.size() != 12)
    return std::unexpected(CoreError::message(std::string(ENCRYPT_FAILED)));
  auto cipher = Cipher::from_key(key32.data());
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return (*cipher)->seal(nonce12, data);
}

std::expected<std::string, CoreError> open_with_key(std::string_view key32,
                                                    std::string_view nonce12,
                                                    std::string_view data) {
  if (key32.size() != 32 || nonce12.size() != 12)
    return std::unexpected(CoreError::message(std::string(DECRYPT_FAILED)));
  auto cipher = Cipher::from_key(key32.data());
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return (*cipher)->open(nonce12, data);
}

}  // namespace seal_detail

std::expected<CipherHandle, CoreError> derive_cipher(std::string_view password,
                                                     const std::array<std::uint8_t, 32>& salt) {
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto key = seal_detail::argon2_hash(ARGON2_PARAMS, password, salt_bytes);
  if (!key) return std::unexpected(std::move(key.error()));
  auto cipher = Cipher::from_key(key->data());
  // The password-derived key must not outlive the keying: the cipher holds its own copy.
  secure_wipe(*key);
  return cipher;
}

std::expected<std::string, CoreError> encrypt_with_password(std::string_view password,
                                                            std::string_view data) {
  const auto salt = build_seal_salt();
  auto cipher = derive_cipher(password, salt);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return (*cipher)->seal(SEAL_NONCE, data);
}

std::expected<std::string, CoreError> decrypt_with_password(std::string_view password,
                                                            std::string_view data) {
  const auto salt = build_seal_salt();
  auto cipher = derive_cipher(password, salt);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return (*cipher)->open(SEAL_NONCE, data);
}

}  // namespace brim_encrypt
