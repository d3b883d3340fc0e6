#include "brim_encrypt/keys.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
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
// Beside the key folder: ".brimsafe.pair-XXXXXX", the new pair before the swap and the old
// key folder's content after it. The name only says where to look.
constexpr std::string_view SIBLING_MARK = ".pair-";
constexpr std::size_t SIBLING_RANDOM = 6;  // mkdtemp's part of the name
// What makes such a folder the program's own: a link in it whose target is a sibling's name.
// Made in the new folder before anything else, it names that folder itself; the swap carries
// it into the key folder, where it names the folder that holds the old content until that is
// cleared away.
constexpr const char* OWNER_MARK = ".brimsafe-pair";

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

bool owned_by_user(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

std::string sibling_prefix(const std::string& key_name) {
  return "." + key_name + std::string(SIBLING_MARK);
}

bool is_sibling_name(std::string_view name, const std::string& key_name) {
  const std::string prefix = sibling_prefix(key_name);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + SIBLING_RANDOM) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The target of the folder's mark, if it has one.
std::optional<std::string> mark_of(int folder_fd) {
  char target[NAME_MAX + 1];
  const ssize_t n = ::readlinkat(folder_fd, OWNER_MARK, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

// What the program itself puts into a key folder or one beside it.
bool is_program_entry(std::string_view name) {
  return name == PRIVATE_NAME || name == PUBLIC_NAME || name == OWNER_MARK ||
         file_io::is_temporary_name(name);
}

// Key creations, and the repair of one that was killed, take turns by a lock on the base
// folder: it is there before the key folder is, it outlives every swap of the key folder, and
// the lock leaves nothing on disk. Where the file system cannot lock, the work goes on unlocked.
struct BaseLock {
  OpenFile folder;
  bool busy = false;  // held by another creation (asked not to wait)
};

BaseLock lock_base(const fs::path& base, bool wait) {
  BaseLock lock{OpenFile(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (!lock.folder) return lock;
  int locked;
  do {
    locked = ::flock(lock.folder.fd(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (locked != 0 && errno == EINTR);
  lock.busy = locked != 0 && errno == EWOULDBLOCK;
  return lock;
}

// The key folder as found. A linked key folder is followed: the folder it leads to is the one
// swapped, in its own parent, and the link stays. `key` is not open when there is none yet.
struct Place {
  fs::path parent_path;
  OpenFile parent;
  std::string name;
  OpenFile key;
};

std::optional<Place> locate(const fs::path& key_dir) {
  fs::path real = key_dir;
  struct stat st {};
  if (::lstat(key_dir.c_str(), &st) == 0) {
    std::error_code ec;
    real = fs::canonical(key_dir, ec);  // a dangling link stops here
    if (ec) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  Place place{real.parent_path(), {}, real.filename().native(), {}};
  place.parent = OpenFile(::open(place.parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.parent) return std::nullopt;
  place.key = OpenFile(::openat(place.parent.fd(), place.name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Anything but a folder in its place (ENOTDIR) is not a key folder.
  if (!place.key && errno != ENOENT) return std::nullopt;
  return place;
}

// After a swap the key folder's mark names the folder beside it that holds the old content:
// the user's own entries go back into the key folder, the old key files go, then that folder
// and the mark. Every step can be taken again, so a kill anywhere leaves the rest to the next
// use. False while the mark stays: something of the user's could not be moved back, or the
// mark is not the program's.
bool finish_swap(const Place& place) {
  const auto sibling = mark_of(place.key.fd());
  if (!sibling) return true;
  if (!is_sibling_name(*sibling, place.name) || !owned_by_user(place.key.fd())) return false;
  OpenFile old(::openat(place.parent.fd(), sibling->c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (old) {
    if (!owned_by_user(old.fd())) return false;
    for (const auto& name : file_io::names_in(old.fd())) {
      if (is_program_entry(name))
        ::unlinkat(old.fd(), name.c_str(), 0);
      else
        ::renameat2(old.fd(), name.c_str(), place.key.fd(), name.c_str(), RENAME_NOREPLACE);
    }
    sync_folder(place.key.fd());
    if (::unlinkat(place.parent.fd(), sibling->c_str(), AT_REMOVEDIR) != 0) return false;
    sync_folder(place.parent.fd());
  } else if (errno != ENOENT) {
    return false;
  }
  if (::unlinkat(place.key.fd(), OWNER_MARK, 0) != 0) return false;
  sync_folder(place.key.fd());
  return true;
}

// A folder beside the key folder that a creation made and never swapped in (its mark names
// the folder itself): its key files go, then the mark, then the folder. Anything else in it is
// not the program's and keeps it. An empty one of that name goes too, since nothing is lost.
void dispose_unswapped(int parent_fd, const std::string& name) {
  OpenFile folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  if (mark_of(folder.fd()) == name && owned_by_user(folder.fd())) {
    for (const auto& entry : file_io::names_in(folder.fd()))
      if (entry != OWNER_MARK && is_program_entry(entry)) ::unlinkat(folder.fd(), entry.c_str(), 0);
    ::unlinkat(folder.fd(), OWNER_MARK, 0);
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) sync_folder(parent_fd);
}

// Whether the key folder may take a new pair. Without overwrite it holds no key file: an
// entry of either name, even a dangling link, is a profile or the trace of one. With
// overwrite, no folder stands in a key file's place, since no file replaces it. A mark that
// could not be cleared blocks both: a swap would lose what it points to.
bool may_store(int key_fd, bool overwrite) {
  struct stat st {};
  if (::fstatat(key_fd, OWNER_MARK, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  for (const std::string_view name : {PRIVATE_NAME, PUBLIC_NAME}) {
    const std::string entry(name);
    if (::fstatat(key_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!overwrite) return false;
    if (::fstatat(key_fd, entry.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// `from` takes the name `to`, which must be free (or an empty folder, where the file system
// cannot refuse a taken name).
bool rename_to_free_name(int folder_fd, const char* from, const char* to) {
  if (::renameat2(folder_fd, from, folder_fd, to, RENAME_NOREPLACE) == 0) return true;
  return errno == EINVAL && ::renameat(folder_fd, from, folder_fd, to) == 0;
}

// The new pair is made whole in a fresh folder beside the key folder and put in place in one
// step: renamed to the key folder's name when there is none, else swapped with it, after
// which the user's own entries move back. No moment shows one key file alone or a pair that
// does not match.
bool swap_in_pair(const Place& place, std::string_view sealed_private, std::string_view public_pem) {
  std::string made = (place.parent_path / (sibling_prefix(place.name) + "XXXXXX")).native();
  if (!::mkdtemp(made.data())) return false;
  const fs::path sibling_path(made);
  const std::string sibling = sibling_path.filename().native();
  const int parent = place.parent.fd();
  const char* const from = sibling.c_str();
  const char* const to = place.name.c_str();
  const auto swap = [&] { return ::renameat2(parent, from, parent, to, RENAME_EXCHANGE) == 0; };

  bool placed = false;
  {
    OpenFile folder(::openat(parent, from, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The mark comes before the keys: it tells this folder from a user's of the same name.
    if (folder && ::fchmod(folder.fd(), KEY_FOLDER_MODE) == 0 &&
        ::symlinkat(from, folder.fd(), OWNER_MARK) == 0 &&
        store_key_file(public_pem, false, sibling_path / PUBLIC_NAME) &&
        store_key_file(sealed_private, false, sibling_path / PRIVATE_NAME)) {
      placed = place.key ? swap() : rename_to_free_name(parent, from, to);
      // The step may not be on disk: undone, so that a failure leaves the old state. Should
      // that fail too, the new pair stays: it is whole.
      if (placed && !file_io::sync_file(parent))
        placed = !(place.key ? swap() : ::renameat(parent, to, parent, from) == 0);
    }
  }
  if (!placed) {
    dispose_unswapped(parent, sibling);
    return false;
  }
  // The clearing up may fail or be cut short; the next use of the key folder finishes it.
  Place now{place.parent_path, OpenFile(::dup(parent)), place.name,
            OpenFile(::openat(parent, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  if (now.key) finish_swap(now);
  return true;
}

// The base folder is taken to exist; a missing one is made 0700, as the XDG rules ask (its own
// parent must exist).
bool make_base_folder(const fs::path& base) {
  struct stat st {};
  if (::stat(base.c_str(), &st) == 0) return true;
  if (errno != ENOENT || ::mkdir(base.c_str(), KEY_FOLDER_MODE) != 0 ||
      ::chmod(base.c_str(), KEY_FOLDER_MODE) != 0)
    return false;
  sync_folder(base.parent_path());
  return true;
}

bool store_pair(std::string_view sealed_private, std::string_view public_pem, bool overwrite,
                const fs::path& key_dir) {
  if (!make_base_folder(key_dir.parent_path())) return false;
  // Held from the check to the swap, so that of two creations at once one finds the other's
  // pair and is refused.
  const BaseLock lock = lock_base(key_dir.parent_path(), true);
  const auto place = locate(key_dir);
  if (!place) return false;
  if (place->key && !finish_swap(*place)) return false;
  for (const auto& name : file_io::names_in(place->parent.fd()))
    if (is_sibling_name(name, place->name)) dispose_unswapped(place->parent.fd(), name);
  if (place->key && !may_store(place->key.fd(), overwrite)) return false;
  return swap_in_pair(*place, sealed_private, public_pem);
}

// The key folder without its trailing separator.
fs::path key_dir_of(const fs::path& folder) {
  return folder.has_filename() ? folder : folder.parent_path();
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
  const fs::path key_dir = key_dir_of(*folder);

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

void restore_key_folder(const fs::path& folder) {
  const fs::path key_dir = key_dir_of(folder);
  struct stat st {};
  // Almost always there is nothing to do, found by one lookup.
  if (::lstat((key_dir / OWNER_MARK).c_str(), &st) != 0) return;
  // A creation that holds the lock clears up itself.
  const BaseLock lock = lock_base(key_dir.parent_path(), false);
  if (lock.busy) return;
  if (const auto place = locate(key_dir); place && place->key) finish_swap(*place);
}

}  // namespace brim_encrypt
