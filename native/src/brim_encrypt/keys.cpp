#include "brim_encrypt/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/fatal.hpp"
#include "brim_encrypt/seal.hpp"
#include "brim_encrypt/utility/key_folder.hpp"

namespace brim_encrypt {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FATAL_POSITION = "src\\brim_encrypt\\mod";
constexpr unsigned KEY_FILE_MODE = 0600;
constexpr unsigned KEY_FOLDER_MODE = 0700;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

[[noreturn]] void fatal(const CoreError& error) {
  app::fatal_error("unexpected error value: " + error.to_string(), FATAL_POSITION);
}

std::expected<RsaKey, CoreError> generate_private_key() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bn exponent(BN_new());
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), RSA_KEY_BITS) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0)
    return std::unexpected(CoreError::rsa_from_openssl("RSA key generation could not start"));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0)
    return std::unexpected(CoreError::rsa_from_openssl("RSA key generation failed"));
  return RsaKey(key);
}

// The public half: the private key's modulus and exponent, nothing generated anew.
std::expected<RsaKey, CoreError> public_half(const EVP_PKEY* private_key) {
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  EVP_PKEY_get_bn_param(private_key, OSSL_PKEY_PARAM_RSA_N, &n_raw);
  EVP_PKEY_get_bn_param(private_key, OSSL_PKEY_PARAM_RSA_E, &e_raw);
  Bn n(n_raw), e(e_raw);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                         &OSSL_PARAM_BLD_free);
  if (!n || !e || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return std::unexpected(CoreError::rsa_from_openssl("RSA public key could not be taken"));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return std::unexpected(CoreError::rsa_from_openssl("RSA public key could not be taken"));
  return RsaKey(key);
}

// An entry counts when its metadata can be read; a dangling link counts too, since an
// exclusive create would fail on it.
bool entry_present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Best effort: puts the new directory entries on disk after the files' contents.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

enum class StoreOutcome { Stored, NotOpened, FailedAfterOpen };

StoreOutcome store(std::string_view data, bool overwrite, const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) app::fatal_error("a key file path without a parent folder", FATAL_POSITION);
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return StoreOutcome::NotOpened;
  if (!overwrite && fs::is_regular_file(path, ec)) return StoreOutcome::NotOpened;
  auto file = open_output_file(path, overwrite, KEY_FILE_MODE);
  if (!file) return StoreOutcome::NotOpened;
  // A truncated file keeps its old mode and a new one loses bits to the umask.
  bool ok = ::fchmod(file->fd(), KEY_FILE_MODE) == 0 && write_all(file->fd(), data) &&
            ::fsync(file->fd()) == 0;
  if (!file->close()) ok = false;
  return ok ? StoreOutcome::Stored : StoreOutcome::FailedAfterOpen;
}

// What a key file held before this creation, so that a failed creation can put it back.
struct Previous {
  bool existed = false;
  bool regular = false;
  std::optional<std::string> content;  // empty when it could not be read
};

Previous remember(const fs::path& path) {
  Previous previous;
  previous.existed = entry_present(path);
  std::error_code ec;
  previous.regular = previous.existed && fs::is_regular_file(path, ec);
  if (previous.regular) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (in) previous.content = s.str();
  }
  return previous;
}

void put_back(const Previous& previous, const fs::path& path) {
  if (previous.content && store(*previous.content, true, path) == StoreOutcome::Stored) return;
  if (previous.existed && !previous.regular) return;  // not a file that was replaced
  // Nothing there before, or the old content could not be put back: a lone key file at
  // least is no pair that would seem to work.
  ::unlink(path.c_str());
}

// Stores both files so that no mismatched pair is left behind: with overwrite false it
// refuses before writing when either file exists; when a store fails after a new
// "private.key" was written, the previous files are put back.
bool store_pair(std::string_view sealed_private, std::string_view public_pem, bool overwrite,
                const fs::path& private_path, const fs::path& public_path) {
  if (!overwrite && (entry_present(private_path) || entry_present(public_path))) return false;
  const Previous old_private = overwrite ? remember(private_path) : Previous{};
  const Previous old_public = overwrite ? remember(public_path) : Previous{};

  const StoreOutcome first = store(sealed_private, overwrite, private_path);
  if (first != StoreOutcome::Stored) {
    // A damaged "private.key" beside an intact old "public.key" would still look like a
    // profile; alone, it is left as the failure left it.
    if (first == StoreOutcome::FailedAfterOpen && entry_present(public_path))
      put_back(old_private, private_path);
    sync_folder(private_path.parent_path());
    return false;
  }
  const StoreOutcome second = store(public_pem, overwrite, public_path);
  if (second != StoreOutcome::Stored) {
    put_back(old_private, private_path);
    if (second == StoreOutcome::FailedAfterOpen) put_back(old_public, public_path);
  }
  sync_folder(private_path.parent_path());
  return second == StoreOutcome::Stored;
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> OpenFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;  // on Linux the descriptor is gone even when close reports an error
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<OpenFile, IoError> open_output_file(const fs::path& path, bool overwrite) {
  return open_output_file(path, overwrite, 0666);
}

std::expected<OpenFile, IoError> open_output_file(const fs::path& path, bool overwrite,
                                                  unsigned create_mode) {
  struct stat st {};
  if (!overwrite && ::stat(path.c_str(), &st) == 0)
    return std::unexpected(
        IoError::custom(IoErrorKind::AlreadyExists, "This file already exists. "));
  // Between the check and the open an entry may appear: O_EXCL then gives the system's error.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(create_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return OpenFile(fd);
}

bool store_key_file(std::string_view data, bool overwrite, fs::path path) {
  return store(data, overwrite, path) == StoreOutcome::Stored;
}

std::expected<KeyPair, CoreError> generate_keys(bool overwrite, std::string_view password) {
  // The key generation draws from this thread's generator, made and seeded on first use.
  if (RAND_get0_private(nullptr) == nullptr)
    return std::unexpected(CoreError::rsa_from_openssl("no random generator"));
  auto private_key = generate_private_key();
  if (!private_key) return std::unexpected(std::move(private_key.error()));
  auto public_key = public_half(private_key->get());
  if (!public_key) return std::unexpected(std::move(public_key.error()));

  const auto folder = utility::get_default_path(app::BaseDirectory::AppConfig);
  if (!folder) return std::unexpected(CoreError::message("Unable to get default path"));
  std::error_code ec;
  // One level only; a failure shows up in the stores below.
  if (!fs::is_directory(*folder, ec) && ::mkdir(folder->c_str(), KEY_FOLDER_MODE) == 0)
    ::chmod(folder->c_str(), KEY_FOLDER_MODE);  // the umask may have taken bits away
  const fs::path private_path = *folder / "private.key";
  const fs::path public_path = *folder / "public.key";

  auto private_pem = private_key_to_pem(private_key->get());
  if (!private_pem) fatal(private_pem.error());
  auto public_pem = public_key_to_pem(public_key->get());
  if (!public_pem) {
    secure_wipe(*private_pem);
    fatal(public_pem.error());
  }
  auto sealed = encrypt_with_password(password, *private_pem);
  if (!sealed) {
    secure_wipe(*private_pem);
    fatal(sealed.error());
  }

  const bool stored = store_pair(*sealed, *public_pem, overwrite, private_path, public_path);
  secure_wipe(*private_pem);
  if (!stored) return std::unexpected(CoreError::message("Unable to store the keys."));
  return KeyPair{std::move(*private_key), std::move(*public_key)};
}

}  // namespace brim_encrypt
