#include "brim_encrypt/keys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/fatal.hpp"
#include "brim_encrypt/seal.hpp"
#include "brim_encrypt/utility/key_folder.hpp"

namespace brim_encrypt {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FATAL_POSITION = "src\\brim_encrypt\\mod";
constexpr unsigned KEY_FILE_MODE = 0600;
constexpr unsigned KEY_FOLDER_MODE = 0700;
constexpr std::string_view PRIVATE_NAME = "private.key";
constexpr std::string_view PUBLIC_NAME = "public.key";
// Beside the key folder: ".brimsafe.replace-XXXXXX", the new pair before the swap, the old after.
constexpr std::string_view SIBLING_MARK = ".replace-";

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

// Best effort: puts a new or removed directory entry on disk.
void sync_folder(int folder_fd) { (void)file_io::sync_file(folder_fd); }

void sync_folder(const fs::path& folder) {
  OpenFile fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) sync_folder(fd.fd());
}

// A key file written in full, but not yet named: `commit()` names it.
std::optional<file_io::OutputFile> fill_key_file(std::expected<file_io::OutputFile, IoError> file,
                                                 std::string_view data) {
  if (!file) return std::nullopt;
  // A new file loses bits to the umask.
  if (::fchmod(file->fd(), KEY_FILE_MODE) != 0 ||
      !file_io::write_all(file->fd(), reinterpret_cast<const std::uint8_t*>(data.data()),
                          data.size()))
    return std::nullopt;
  return std::move(*file);
}

// The key folder, open, private to the user. A missing base folder is made 0700 as the XDG
// rules ask (its own parent must exist); the key folder is made when missing, and set to
// 0700 in any case: the umask may have taken bits from a new one, and an old one may be open
// to others.
OpenFile open_key_folder(const fs::path& key_dir) {
  const fs::path base = key_dir.parent_path();
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(base.c_str(), KEY_FOLDER_MODE) != 0 ||
        ::chmod(base.c_str(), KEY_FOLDER_MODE) != 0)
      return {};
    sync_folder(base.parent_path());
  }
  if (::mkdir(key_dir.c_str(), KEY_FOLDER_MODE) == 0) sync_folder(base);
  OpenFile folder(::open(key_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fchmod(folder.fd(), KEY_FOLDER_MODE) != 0) return {};
  return folder;
}

// Empties and removes a folder beside the key folder that a replacement made: its key files
// and hidden output names go, anything else is moved back into the key folder. One that a
// running creation holds (locked) is left alone.
void dispose_sibling(int base_fd, const std::string& sibling, const std::string& key_name) {
  OpenFile folder(::openat(base_fd, sibling.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder || ::flock(folder.fd(), LOCK_EX | LOCK_NB) != 0) return;
  const OpenFile key_folder(::openat(base_fd, key_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (DIR* listing = ::fdopendir(::dup(folder.fd()))) {
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
  }
  for (const auto& name : names) {
    if (name == PRIVATE_NAME || name == PUBLIC_NAME || file_io::is_temporary_name(name))
      ::unlinkat(folder.fd(), name.c_str(), 0);
    else if (key_folder)
      ::renameat2(folder.fd(), name.c_str(), key_folder.fd(), name.c_str(), RENAME_NOREPLACE);
  }
  if (::unlinkat(base_fd, sibling.c_str(), AT_REMOVEDIR) == 0) sync_folder(base_fd);
}

std::string sibling_prefix(const std::string& key_name) {
  return "." + key_name + std::string(SIBLING_MARK);
}

// What a replacement killed half way left beside the key folder.
void dispose_stale_siblings(int base_fd, const std::string& key_name) {
  const std::string prefix = sibling_prefix(key_name);
  std::vector<std::string> stale;
  if (DIR* listing = ::fdopendir(::dup(base_fd))) {
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      if (name.starts_with(prefix) && name.size() == prefix.size() + 6) stale.emplace_back(name);
    }
    ::closedir(listing);
  }
  for (const auto& name : stale) dispose_sibling(base_fd, name, key_name);
}

// No "private.key" yet: both files are written in full first, then "public.key" is named and
// "private.key" last, so a kill leaves nothing usable or a whole pair.
bool create_in_place(std::string_view sealed_private, std::string_view public_pem,
                     const fs::path& key_dir) {
  const fs::path private_path = key_dir / PRIVATE_NAME;
  const fs::path public_path = key_dir / PUBLIC_NAME;
  auto private_file = fill_key_file(open_output_file(private_path, false, KEY_FILE_MODE), sealed_private);
  // Named by a plain link too, after the old one is gone, so no hidden name is ever left.
  auto public_file =
      fill_key_file(file_io::OutputFile::create(public_path, false, KEY_FILE_MODE), public_pem);
  if (!private_file || !public_file) return false;
  // A lone "public.key" is the trace of an interrupted creation; nothing decrypts with it.
  if (entry_present(public_path) && ::unlink(public_path.c_str()) != 0) return false;
  if (!public_file->commit()) {
    public_file->discard();
    return false;
  }
  if (!private_file->commit()) {
    private_file->discard();
    public_file->discard();
    return false;
  }
  return true;
}

// A profile is there: the new pair is made in a fresh folder beside the key folder, and the
// two folders change places in one step, so no moment shows a mismatched pair.
bool replace_folder(std::string_view sealed_private, std::string_view public_pem, int base_fd,
                    const fs::path& real_key_dir) {
  const std::string key_name = real_key_dir.filename().native();
  std::string made = (real_key_dir.parent_path() / (sibling_prefix(key_name) + "XXXXXX")).native();
  if (!::mkdtemp(made.data())) return false;
  const fs::path sibling_path(made);
  const std::string sibling = sibling_path.filename().native();
  // Locked while it is being filled, so that no other creation takes it for a stale one.
  OpenFile sibling_fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool ok = sibling_fd && ::flock(sibling_fd.fd(), LOCK_EX) == 0 &&
            ::fchmod(sibling_fd.fd(), KEY_FOLDER_MODE) == 0 &&
            store_key_file(public_pem, false, sibling_path / PUBLIC_NAME) &&
            store_key_file(sealed_private, false, sibling_path / PRIVATE_NAME) &&
            ::renameat2(base_fd, sibling.c_str(), base_fd, key_name.c_str(), RENAME_EXCHANGE) == 0;
  if (ok && ::fsync(base_fd) != 0) {
    // The swap may not be on disk: undone, so that a failure leaves the old pair in place.
    // Should that fail too, the new pair stays: it is whole.
    ok = ::renameat2(base_fd, sibling.c_str(), base_fd, key_name.c_str(), RENAME_EXCHANGE) != 0;
  }
  sibling_fd = OpenFile();
  // Now the old pair, or the unused new one: either way it goes.
  dispose_sibling(base_fd, sibling, key_name);
  return ok;
}

bool store_pair(std::string_view sealed_private, std::string_view public_pem, bool overwrite,
                const fs::path& key_dir) {
  if (!open_key_folder(key_dir)) return false;
  std::error_code ec;
  // A key folder that is a link keeps its link: the folder it leads to is the one replaced.
  const fs::path real = fs::canonical(key_dir, ec);
  if (ec) return false;
  const OpenFile base(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return false;
  dispose_stale_siblings(base.fd(), real.filename().native());
  if (!entry_present(key_dir / PRIVATE_NAME))
    return create_in_place(sealed_private, public_pem, key_dir);
  // A lone or whole "private.key" is a profile: only overwrite replaces it.
  if (!overwrite) return false;
  return replace_folder(sealed_private, public_pem, base.fd(), real);
}

}  // namespace

std::expected<file_io::OutputFile, IoError> open_output_file(const fs::path& path, bool overwrite) {
  return open_output_file(path, overwrite, 0666);
}

std::expected<file_io::OutputFile, IoError> open_output_file(const fs::path& path, bool overwrite,
                                                             unsigned create_mode) {
  struct stat st {};
  if (!overwrite && ::stat(path.c_str(), &st) == 0)
    return std::unexpected(file_io::already_exists());
  // A file cannot replace a folder: refused now rather than after all the work.
  if (overwrite && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(IoError::from_errno(EISDIR));
  // An entry that appears meanwhile makes the commit fail (without overwrite).
  return file_io::OutputFile::create(path, overwrite, create_mode);
}

bool store_key_file(std::string_view data, bool overwrite, fs::path path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) app::fatal_error("a key file path without a parent folder", FATAL_POSITION);
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return false;
  if (!overwrite && fs::is_regular_file(path, ec)) return false;
  auto file = fill_key_file(open_output_file(path, overwrite, KEY_FILE_MODE), data);
  return file && file->commit();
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
  fs::path key_dir = *folder;
  if (!key_dir.has_filename()) key_dir = key_dir.parent_path();  // the trailing separator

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

  // The folders are made only now, so that a kill during the long work above changes nothing.
  const bool stored = store_pair(*sealed, *public_pem, overwrite, key_dir);
  secure_wipe(*private_pem);
  if (!stored) return std::unexpected(CoreError::message("Unable to store the keys."));
  return KeyPair{std::move(*private_key), std::move(*public_key)};
}

}  // namespace brim_encrypt
