#include "brim_encrypt/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/fatal.hpp"
#include "brim_encrypt/key_access.hpp"
#include "brim_encrypt/seal.hpp"
#include "brim_encrypt/utility/key_folder.hpp"

namespace brim_encrypt {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FATAL_POSITION = "src\\brim_encrypt\\mod";
constexpr unsigned KEY_FILE_MODE = 0600;
constexpr unsigned KEY_FOLDER_MODE = 0700;
constexpr std::string_view PRIVATE_NAME = PRIVATE_KEY_FILE;
constexpr std::string_view PUBLIC_NAME = PUBLIC_KEY_FILE;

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
void sync_folder(const fs::path& folder) {
  OpenFile fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)file_io::sync_file(fd.fd());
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

// --- The creation mark -------------------------------------------------------------------
//
// A creation claims the key folder by giving a whole, synced mark its name there, a name that
// an existing mark refuses; the mark holds the new pair. Only then are the key files named, one
// by one, and the mark goes last. Whoever finds a mark whose creator is gone finishes its work
// from the mark alone (or undoes it, should a file of the user's be in the way), so a kill at
// any point leaves the old state, the new pair, or a mark that the next use of the key folder
// settles. Nothing but the mark's own name is needed, so this holds where renames take no flags
// and nothing can be locked.
constexpr const char* MARK_NAME = ".brimsafe-creation";
constexpr std::string_view MARK_TITLE = "brimsafe key creation 1\n";
constexpr std::size_t MARK_LIMIT = 1 << 20;
// How long a creation waits for another one of the same user to finish.
constexpr auto WAIT_FOR_OTHER = std::chrono::seconds(3);
constexpr auto WAIT_STEP = std::chrono::milliseconds(20);

// Which process wrote a mark, so that a mark of a live creation is told from a killed one's.
struct Creator {
  long pid = 0;
  unsigned long long started = 0;  // the process's start time, so a reused pid is not it
  std::string boot;                // the boot's id: another boot or machine is another process
  std::uint64_t token = 0;         // tells this process's creations apart
};

// What a creation puts into its mark: the new pair and, when it replaces one, the old key
// files as they were (none where there was no regular file), so that a failure can put them back.
struct Mark {
  Creator creator;
  bool overwrite = false;
  std::string sealed_private;
  std::string public_pem;
  std::optional<std::string> old_private;
  std::optional<std::string> old_public;
};

std::string read_small(const char* path) {
  OpenFile fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text(512, '\0');
  if (!fd) return {};
  const auto n = file_io::read_full(fd.fd(), reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  text.resize(n ? *n : 0);
  return text;
}

// The start time (in clock ticks after boot) of a running process, from its /proc entry; none
// for one that has ended, even while its entry waits to be collected.
std::optional<unsigned long long> start_time_of(long pid) {
  const std::string stat = read_small(("/proc/" + std::to_string(pid) + "/stat").c_str());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The text after the name starts at field 3, the state; the start time is field 22.
  if (!(fields >> field) || field == "Z" || field == "X") return std::nullopt;
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  unsigned long long started = 0;
  if (!(fields >> started)) return std::nullopt;
  return started;
}

std::string boot_id() {
  std::string id = read_small("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  return id.empty() || id.find_first_of(" \n") != std::string::npos ? "-" : id;
}

// The creations that this process runs now, by token.
std::mutex running_mutex;
std::set<std::uint64_t> running;

struct Running {
  Creator creator;
  Running() {
    creator.pid = ::getpid();
    creator.started = start_time_of(creator.pid).value_or(0);
    creator.boot = boot_id();
    static std::atomic<std::uint64_t> next{1};
    creator.token = next++;
    std::lock_guard lock(running_mutex);
    running.insert(creator.token);
  }
  ~Running() {
    std::lock_guard lock(running_mutex);
    running.erase(creator.token);
  }
};

bool creator_alive(const Creator& c) {
  const long self = ::getpid();
  if (c.boot != boot_id()) return false;
  if (c.pid == self) {
    std::lock_guard lock(running_mutex);
    return running.contains(c.token);
  }
  const auto started = start_time_of(c.pid);
  return started && *started == c.started;
}

std::string encode(const Mark& m) {
  const auto size = [](const std::optional<std::string>& s) {
    return s ? std::to_string(s->size()) : std::string("-");
  };
  std::ostringstream out;
  out << MARK_TITLE << "creator " << m.creator.pid << ' ' << m.creator.started << ' '
      << m.creator.boot << ' ' << m.creator.token << '\n'
      << "overwrite " << (m.overwrite ? 1 : 0) << '\n'
      << "sizes " << m.sealed_private.size() << ' ' << m.public_pem.size() << ' '
      << size(m.old_private) << ' ' << size(m.old_public) << '\n'
      << m.sealed_private << m.public_pem << m.old_private.value_or("") << m.old_public.value_or("");
  return out.str();
}

std::optional<Mark> decode(const std::string& text) {
  if (!text.starts_with(MARK_TITLE)) return std::nullopt;
  std::istringstream in(text.substr(MARK_TITLE.size()));
  Mark m;
  std::string creator, overwrite, flag, sizes;
  std::array<std::string, 4> size_words;
  in >> creator >> m.creator.pid >> m.creator.started >> m.creator.boot >> m.creator.token >>
      overwrite >> flag >> sizes >> size_words[0] >> size_words[1] >> size_words[2] >> size_words[3];
  if (!in || in.get() != '\n' || creator != "creator" || overwrite != "overwrite" ||
      (flag != "0" && flag != "1") || sizes != "sizes")
    return std::nullopt;
  m.overwrite = flag == "1";
  std::size_t at = static_cast<std::size_t>(in.tellg()) + MARK_TITLE.size();
  std::array<std::optional<std::string>, 4> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (size_words[i] == "-" && i >= 2) continue;
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(size_words[i].data(), size_words[i].data() + size_words[i].size(), size);
    if (error != std::errc() || end != size_words[i].data() + size_words[i].size() ||
        size > text.size() - at)
      return std::nullopt;
    parts[i] = text.substr(at, size);
    at += size;
  }
  if (at != text.size() || !parts[0] || !parts[1]) return std::nullopt;
  m.sealed_private = std::move(*parts[0]);
  m.public_pem = std::move(*parts[1]);
  m.old_private = std::move(parts[2]);
  m.old_public = std::move(parts[3]);
  return m;
}

// An entry as found, without following a link or waiting on a FIFO: what it is, and the whole
// content of a regular file of at most `limit` bytes.
struct Entry {
  bool present = false;
  struct stat st {};
  std::optional<std::string> bytes;
};
Entry read_entry(const fs::path& path, std::size_t limit) {
  Entry entry;
  auto opened = open_without_waiting(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) {
    entry.present = ::lstat(path.c_str(), &entry.st) == 0 || errno != ENOENT;
    return entry;
  }
  entry.present = true;
  entry.st = opened->st;
  const auto size = static_cast<std::size_t>(entry.st.st_size);
  if (!S_ISREG(entry.st.st_mode) || size > limit) return entry;
  std::string bytes(size + 1, '\0');
  const auto n = file_io::read_full(opened->file.fd(), reinterpret_cast<std::uint8_t*>(bytes.data()),
                                    bytes.size());
  if (n && *n == size) entry.bytes = bytes.substr(0, size);
  return entry;
}

struct FoundMark {
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<Mark> mark;  // none when it is not a mark of this program's
};

// The mark in the key folder as it is now; none when there is no entry of that name. Only a
// regular file of this user's is read.
std::optional<FoundMark> find_mark(const fs::path& key_dir) {
  const Entry entry = read_entry(key_dir / MARK_NAME, MARK_LIMIT);
  if (!entry.present) return std::nullopt;
  FoundMark found{entry.st.st_dev, entry.st.st_ino, std::nullopt};
  if (entry.bytes && entry.st.st_uid == ::geteuid()) found.mark = decode(*entry.bytes);
  return found;
}

// Removes the mark, but only while its name still holds the one that was found or made.
void remove_mark(const fs::path& key_dir, dev_t device, ino_t inode) {
  const fs::path path = key_dir / MARK_NAME;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode &&
      ::unlink(path.c_str()) == 0)
    sync_folder(key_dir);
}

// Gives the mark its name, unless a mark has it: then nothing is named (the other's stays).
enum class Claim { Made, Taken, Failed };
Claim claim(const fs::path& key_dir, const Mark& mark, dev_t& device, ino_t& inode) {
  const std::string text = encode(mark);
  auto file = fill_key_file(file_io::OutputFile::create(key_dir / MARK_NAME, false, KEY_FILE_MODE), text);
  if (!file) return Claim::Failed;
  // Known before the naming, so that a mark once named can always be told and taken away.
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return Claim::Failed;
  device = st.st_dev;
  inode = st.st_ino;
  if (auto named = file->commit(); !named) {
    if (!file->named()) return named.error().os_code() == EEXIST ? Claim::Taken : Claim::Failed;
    // Named, but its folder's sync failed: it stands as a claim that another can settle.
  }
  // What the next user of the folder would act on is read back.
  const auto back = find_mark(key_dir);
  if (!back || back->inode != inode || !back->mark || encode(*back->mark) != text) {
    remove_mark(key_dir, device, inode);
    return Claim::Failed;
  }
  return Claim::Made;
}

// What stands at a key file's name, set against the bytes that the mark would put there.
enum class Held { Absent, Ours, Other, Folder };
Held held_at(const fs::path& path, std::string_view ours) {
  const Entry entry = read_entry(path, ours.size());
  if (!entry.present) return Held::Absent;
  if (S_ISDIR(entry.st.st_mode)) return Held::Folder;
  return entry.bytes == ours ? Held::Ours : Held::Other;
}

struct KeyFileOf {
  std::string_view name;
  const std::string& data;
  const std::optional<std::string>& old;
};
std::array<KeyFileOf, 2> key_files_of(const Mark& m) {
  // "private.key" first, then "public.key".
  return {KeyFileOf{PRIVATE_NAME, m.sealed_private, m.old_private},
          KeyFileOf{PUBLIC_NAME, m.public_pem, m.old_public}};
}

// The content of a regular key file, to be put back should its replacement fail; none for
// anything else, which is only ever replaced.
std::optional<std::string> old_content(const fs::path& path) {
  return read_entry(path, MARK_LIMIT / 4).bytes;
}

// Takes the mark's own work back: each key file that holds its new bytes gets its old content
// again, or goes where there was none. Files of anyone else's are not touched. True when
// nothing of the new pair is left.
bool undo(const fs::path& key_dir, const Mark& m) {
  bool undone = true;
  for (const auto& f : key_files_of(m)) {
    const fs::path path = key_dir / f.name;
    if (held_at(path, f.data) != Held::Ours) continue;
    if (f.old ? !store_key_file(*f.old, true, path) : ::unlink(path.c_str()) != 0) undone = false;
  }
  sync_folder(key_dir);
  return undone;
}

// Puts the mark's pair in place. Every step checks what is there first, so that it can be run
// again after a kill, or by two at once. Refused before anything is named: a folder in a key
// file's place (no file replaces it), a file of someone else's that may not be replaced, or,
// when replacing, a key file that is no longer the one the mark saw.
enum class Applied { Done, Refused, Failed };
Applied apply(const fs::path& key_dir, const Mark& m) {
  std::array<bool, 2> needed{};
  const auto files = key_files_of(m);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path path = key_dir / files[i].name;
    const Held held = held_at(path, files[i].data);
    if (held == Held::Folder || (held == Held::Other && !m.overwrite) ||
        (held == Held::Other && files[i].old && held_at(path, *files[i].old) != Held::Ours))
      return Applied::Refused;
    needed[i] = held != Held::Ours;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path path = key_dir / files[i].name;
    if (needed[i] && (!store_key_file(files[i].data, m.overwrite, path) ||
                      held_at(path, files[i].data) != Held::Ours))
      return Applied::Failed;
  }
  return Applied::Done;
}

// Settles a mark whose creator is gone: its pair is put in place or, where that is refused,
// taken back. The mark stays when neither could be done, for the next use to try again.
void finish(const fs::path& key_dir, const FoundMark& found) {
  const Applied applied = apply(key_dir, *found.mark);
  if (applied == Applied::Failed || (applied == Applied::Refused && !undo(key_dir, *found.mark))) return;
  remove_mark(key_dir, found.device, found.inode);
}

// Settles a mark left by a creation that is gone. True while a mark stays that is not to be
// touched: a live creation's, or an entry of that name that is not this program's mark.
bool settle(const fs::path& key_dir) {
  const auto found = find_mark(key_dir);
  if (!found) return false;
  if (!found->mark || creator_alive(found->mark->creator)) return true;
  finish(key_dir, *found);
  return false;
}

bool key_name_taken(const fs::path& key_dir) {
  struct stat st {};
  for (const std::string_view name : {PRIVATE_NAME, PUBLIC_NAME})
    if (::lstat((key_dir / name).c_str(), &st) == 0 || errno != ENOENT) return true;
  return false;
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

// The key folder, made when missing (one level only); the result shows in the steps after.
void make_key_folder(const fs::path& key_dir) {
  struct stat st {};
  if (::stat(key_dir.c_str(), &st) == 0 || errno != ENOENT) return;
  if (::mkdir(key_dir.c_str(), KEY_FOLDER_MODE) == 0) sync_folder(key_dir.parent_path());
}

// The key folder is made private before a key goes in. Where its owner cannot be changed (root's
// mount point, say) it may stay as it is, as long as no one else can write to it.
bool make_private(const fs::path& key_dir) {
  if (::chmod(key_dir.c_str(), KEY_FOLDER_MODE) == 0) return true;
  struct stat st {};
  return ::stat(key_dir.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool store_pair(std::string_view sealed_private, std::string_view public_pem, bool overwrite,
                const fs::path& key_dir) {
  if (!make_base_folder(key_dir.parent_path())) return false;
  make_key_folder(key_dir);

  const Running running_now;
  Mark mine{running_now.creator, overwrite, std::string(sealed_private), std::string(public_pem), {}, {}};
  dev_t device = 0;
  ino_t inode = 0;
  const auto give_up_at = std::chrono::steady_clock::now() + WAIT_FOR_OTHER;
  for (;;) {
    if (!settle(key_dir)) {
      // A call that is refused anyway writes nothing.
      if (!overwrite && key_name_taken(key_dir)) return false;
      if (overwrite) {
        mine.old_private = old_content(key_dir / PRIVATE_NAME);
        mine.old_public = old_content(key_dir / PUBLIC_NAME);
      }
      const Claim c = claim(key_dir, mine, device, inode);
      if (c == Claim::Made) break;
      if (c == Claim::Failed) return false;
      continue;  // taken just now: see whose it is
    }
    if (std::chrono::steady_clock::now() >= give_up_at) return false;
    std::this_thread::sleep_for(WAIT_STEP);
  }

  const Applied applied = make_private(key_dir) ? apply(key_dir, mine) : Applied::Failed;
  // A pair that cannot be taken back is left to the next use, which finishes it from the mark.
  if (applied == Applied::Done || undo(key_dir, mine)) remove_mark(key_dir, device, inode);
  return applied == Applied::Done;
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
  if (::lstat((key_dir / MARK_NAME).c_str(), &st) != 0) return;
  settle(key_dir);
}

}  // namespace brim_encrypt
