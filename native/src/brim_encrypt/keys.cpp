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

// Writes a key file's whole content into a new output, owner-only whatever the umask.
bool fill(const file_io::OutputFile& file, std::string_view data) {
  return ::fchmod(file.fd(), KEY_FILE_MODE) == 0 &&
         file_io::write_all(file.fd(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// --- The creation mark -------------------------------------------------------------------
//
// A creation claims the key folder by giving a whole, synced mark its name there, a name that
// an existing entry refuses; the mark holds the new pair and, for a replacement, the old key
// files. Only then are the key files named, one by one, and the mark goes last.
//
// Whoever acts on a mark, its creator or whoever settles it once the creator is gone, is its
// one actor: it holds a lock on the mark's own file, which the kernel drops when its holder
// dies, and under that lock it checks that the mark's name still holds the file it locked. The
// creator takes the lock before its mark has a name, so a mark whose lock is held belongs to a
// live creation. One whose creator is gone is finished from the mark alone, or undone where it
// cannot be finished; a kill at any point thus leaves the old state, the new pair, or a mark
// that the next use of the key folder settles. Where the file system has no locks (ENOLCK),
// what the mark says of its creator tells whether that creation still runs.
constexpr const char* MARK_NAME = ".brimsafe-creation";
constexpr std::string_view MARK_TITLE = "brimsafe key creation 2\n";
constexpr std::size_t MARK_LIMIT = 1 << 20;
// An old key file larger than this cannot be kept in a mark, nor be a key file of ours.
constexpr std::size_t OLD_KEY_LIMIT = MARK_LIMIT / 4;
// How long a call waits for a live creation to finish.
constexpr auto WAIT_FOR_OTHER = std::chrono::seconds(3);
constexpr auto WAIT_STEP = std::chrono::milliseconds(20);

// Which process wrote a mark, for where locks cannot tell a live creation from a killed one.
struct Creator {
  long pid = 0;
  unsigned long long started = 0;  // the process's start time, so a reused pid is not it
  std::string boot;                // the boot's id: another boot or machine is another process
};

// A key file as a replacement found it, to be put back should the replacement not finish: a
// regular file's bytes or a symbolic link's target.
struct OldEntry {
  bool link = false;
  std::string bytes;
};

// What a creation puts into its mark. An old entry is none where there was no entry.
struct Mark {
  Creator creator;
  bool locked = false;  // whether the creator holds the mark's lock
  bool overwrite = false;
  std::string sealed_private;
  std::string public_pem;
  std::optional<OldEntry> old_private;
  std::optional<OldEntry> old_public;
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

Creator this_process() {
  const long pid = ::getpid();
  return Creator{pid, start_time_of(pid).value_or(0), boot_id()};
}

// Only where the mark's lock says nothing. This process's own live creations are known by
// the marks it acts on, so a mark of its pid that it does not act on is a finished call's.
bool creator_alive(const Creator& c) {
  if (c.boot != boot_id() || c.pid == ::getpid()) return false;
  const auto started = start_time_of(c.pid);
  return started && *started == c.started;
}

std::string encode(const Mark& m) {
  const auto size = [](const std::optional<OldEntry>& e) {
    return e ? (e->link ? "l" : "f") + std::to_string(e->bytes.size()) : std::string("-");
  };
  const auto bytes = [](const std::optional<OldEntry>& e) { return e ? e->bytes : std::string(); };
  std::ostringstream out;
  out << MARK_TITLE << "creator " << m.creator.pid << ' ' << m.creator.started << ' ' << m.creator.boot << '\n'
      << "locked " << (m.locked ? 1 : 0) << '\n'
      << "overwrite " << (m.overwrite ? 1 : 0) << '\n'
      << "sizes " << m.sealed_private.size() << ' ' << m.public_pem.size() << ' ' << size(m.old_private)
      << ' ' << size(m.old_public) << '\n'
      << m.sealed_private << m.public_pem << bytes(m.old_private) << bytes(m.old_public);
  return out.str();
}

std::optional<Mark> decode(const std::string& text) {
  if (!text.starts_with(MARK_TITLE)) return std::nullopt;
  std::istringstream in(text.substr(MARK_TITLE.size()));
  Mark m;
  std::string creator, locked, locked_flag, overwrite, overwrite_flag, sizes;
  std::array<std::string, 4> size_words;
  in >> creator >> m.creator.pid >> m.creator.started >> m.creator.boot >> locked >> locked_flag >>
      overwrite >> overwrite_flag >> sizes >> size_words[0] >> size_words[1] >> size_words[2] >> size_words[3];
  const auto flag = [](const std::string& f) { return f == "0" || f == "1"; };
  if (!in || in.get() != '\n' || creator != "creator" || locked != "locked" || !flag(locked_flag) ||
      overwrite != "overwrite" || !flag(overwrite_flag) || sizes != "sizes")
    return std::nullopt;
  m.locked = locked_flag == "1";
  m.overwrite = overwrite_flag == "1";
  std::size_t at = static_cast<std::size_t>(in.tellg()) + MARK_TITLE.size();
  std::array<std::optional<OldEntry>, 4> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view word = size_words[i];
    OldEntry part;
    if (i >= 2) {
      // An old entry: "-" for none, else "f" (a file's bytes) or "l" (a link's target) and a size.
      if (word == "-") continue;
      if (word.empty() || (word[0] != 'f' && word[0] != 'l')) return std::nullopt;
      part.link = word[0] == 'l';
      word.remove_prefix(1);
    }
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), size);
    if (error != std::errc() || end != word.data() + word.size() || size > text.size() - at)
      return std::nullopt;
    part.bytes = text.substr(at, size);
    parts[i] = std::move(part);
    at += size;
  }
  if (at != text.size()) return std::nullopt;
  m.sealed_private = std::move(parts[0]->bytes);
  m.public_pem = std::move(parts[1]->bytes);
  m.old_private = std::move(parts[2]);
  m.old_public = std::move(parts[3]);
  return m;
}

// An entry as found, without following a link or waiting on a FIFO: what it is, the whole
// content of a regular file of at most OLD_KEY_LIMIT bytes, or a link's target.
struct Entry {
  bool present = false;
  struct stat st {};
  std::optional<std::string> bytes;
  std::optional<std::string> target;
};
Entry read_entry(const fs::path& path) {
  Entry entry;
  auto opened = open_without_waiting(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) {
    entry.present = ::lstat(path.c_str(), &entry.st) == 0 || errno != ENOENT;
    if (entry.present && S_ISLNK(entry.st.st_mode)) {
      std::string target(static_cast<std::size_t>(entry.st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n >= 0 && static_cast<std::size_t>(n) < target.size()) entry.target = target.substr(0, n);
    }
    return entry;
  }
  entry.present = true;
  entry.st = opened->st;
  const auto size = static_cast<std::size_t>(entry.st.st_size);
  if (!S_ISREG(entry.st.st_mode) || size > OLD_KEY_LIMIT) return entry;
  std::string bytes(size + 1, '\0');
  const auto n = file_io::read_full(opened->file.fd(), reinterpret_cast<std::uint8_t*>(bytes.data()),
                                    bytes.size());
  if (n && *n == size) entry.bytes = bytes.substr(0, size);
  return entry;
}

bool holds_new(const Entry& e, std::string_view data) { return e.bytes == data; }

bool holds_old(const Entry& e, const std::optional<OldEntry>& old) {
  if (!old) return !e.present;
  return old->link ? e.target == old->bytes : e.bytes == old->bytes;
}

// An empty file of this user's where a creation named a key file: what a kill leaves between
// the placeholder that takes a name and the file that replaces it. It holds nothing.
bool holds_placeholder(const Entry& e) {
  return e.present && S_ISREG(e.st.st_mode) && e.st.st_size == 0 && e.st.st_uid == ::geteuid();
}

// The entry at a key file's name, as a replacement is to keep it; false for one that could not
// be put back as it was (a folder, a FIFO, a file too large to be a key).
bool record_old(const fs::path& path, std::optional<OldEntry>& old) {
  const Entry e = read_entry(path);
  if (!e.present) old.reset();
  else if (e.target) old = OldEntry{true, *e.target};
  else if (e.bytes) old = OldEntry{false, *e.bytes};
  else return false;
  return true;
}

struct KeyFileOf {
  std::string_view name;
  const std::string& data;
  const std::optional<OldEntry>& old;
};
std::array<KeyFileOf, 2> key_files_of(const Mark& m) {
  // "private.key" first, then "public.key".
  return {KeyFileOf{PRIVATE_NAME, m.sealed_private, m.old_private},
          KeyFileOf{PUBLIC_NAME, m.public_pem, m.old_public}};
}

// Puts a symbolic link back as it was, over the key file that replaced it.
bool put_link_back(const fs::path& key_dir, std::string_view name, const std::string& target) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const fs::path temp = key_dir / file_io::temporary_name();
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    struct stat made {};
    if (::lstat(temp.c_str(), &made) == 0 && ::rename(temp.c_str(), (key_dir / name).c_str()) == 0) return true;
    // The link goes again while its name is still the one made here.
    struct stat now {};
    if (::lstat(temp.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
      ::unlink(temp.c_str());
    return false;
  }
  return false;
}

// Takes the mark's own work back: each key file that holds its new bytes, or its placeholder,
// is the old entry again (a file's bytes, a link as the same link) or goes where there was
// none, each read back. Entries of anyone else's are not touched. True when nothing of the
// new pair is left.
bool undo(const fs::path& key_dir, const Mark& m) {
  bool undone = true;
  for (const auto& f : key_files_of(m)) {
    const fs::path path = key_dir / f.name;
    const Entry e = read_entry(path);
    if (!holds_new(e, f.data) && !(holds_placeholder(e) && !holds_old(e, f.old))) continue;
    bool back;
    if (!f.old) back = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    else if (f.old->link) back = put_link_back(key_dir, f.name, f.old->bytes);
    else back = store_key_file(f.old->bytes, true, path);
    if (!back || !holds_old(read_entry(path), f.old)) undone = false;
  }
  sync_folder(key_dir);
  return undone;
}

// Puts the mark's pair in place, each file read back. Every step checks what is there first,
// so that it can be run again after a kill. Refused before anything is named where a key
// file's name holds neither the mark's new file nor what the creation found there (its own
// placeholder aside): a file or folder of someone else's.
enum class Applied { Done, Refused, Failed };
Applied apply(const fs::path& key_dir, const Mark& m) {
  // For each key file still to be named, whether it replaces an entry.
  std::array<std::optional<bool>, 2> to_name;
  const auto files = key_files_of(m);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Entry e = read_entry(key_dir / files[i].name);
    if (holds_new(e, files[i].data)) continue;
    if (!holds_old(e, files[i].old) && !holds_placeholder(e)) return Applied::Refused;
    to_name[i] = e.present;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path path = key_dir / files[i].name;
    if (to_name[i] && (!store_key_file(files[i].data, *to_name[i], path) ||
                       !holds_new(read_entry(path), files[i].data)))
      return Applied::Failed;
  }
  return Applied::Done;
}

// The marks that threads of this process act on, by file: a lock of the file system may not
// tell two threads apart (NFS locks belong to a process).
std::mutex acting_mutex;
std::set<std::pair<dev_t, ino_t>> acting;

// A mark this call acts on: its file open for writing (NFS grants an exclusive lock only
// there) and, where the file system has locks, locked. While it is held no one else acts on
// the mark, and its inode number cannot pass to another file.
class HeldMark {
 public:
  HeldMark() = default;
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;
  ~HeldMark() { release(); }

  enum class Taken { Yes, Busy, Failed };
  // Takes the open mark file `fd` for this call.
  Taken take(OpenFile fd) {
    release();
    struct stat st {};
    if (::fstat(fd.fd(), &st) != 0) return Taken::Failed;
    {
      std::lock_guard lock(acting_mutex);
      if (!acting.insert({st.st_dev, st.st_ino}).second) return Taken::Busy;
    }
    file_ = std::move(fd);
    id_ = {st.st_dev, st.st_ino};
    const int locked = file_io::lock_without_waiting(file_.fd());
    if (locked == EWOULDBLOCK) {
      release();
      return Taken::Busy;
    }
    locked_ = locked == 0;
    return Taken::Yes;
  }
  int fd() const { return file_.fd(); }
  bool locked() const { return locked_; }
  // Whether the mark's name still holds this file.
  bool named(const fs::path& key_dir) const {
    return file_io::names_file(AT_FDCWD, (key_dir / MARK_NAME).native(), file_.fd());
  }
  // Removes the mark, but only while its name still holds this file.
  void remove(const fs::path& key_dir) const {
    if (file_io::unlink_if_names(AT_FDCWD, (key_dir / MARK_NAME).native(), file_.fd())) sync_folder(key_dir);
  }

 private:
  void release() {
    if (!file_) return;
    file_ = OpenFile();  // drops the lock
    std::lock_guard lock(acting_mutex);
    acting.erase(id_);
  }
  OpenFile file_;
  std::pair<dev_t, ino_t> id_{};
  bool locked_ = false;
};

std::optional<std::string> read_held(const HeldMark& held) {
  std::string text(MARK_LIMIT + 1, '\0');
  const ssize_t n = ::pread(held.fd(), text.data(), text.size(), 0);
  if (n < 0 || static_cast<std::size_t>(n) > MARK_LIMIT) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// What a look at the key folder's mark found, and did.
enum class Seen {
  Clear,    // no mark (any there was settled)
  Live,     // a live creation's mark: wait for it
  Again,    // the name moved on meanwhile: look again
  Foreign,  // no mark of this user's at its name, or a folder that cannot be looked into
  Stuck,    // a mark that can be neither finished nor undone
};

// Settles the mark in the key folder, as its one actor, when its creator is gone: its pair is
// put in place or, where that cannot be done, taken back; the mark goes once either is done.
Seen settle_once(const fs::path& key_dir) {
  auto opened = open_without_waiting(AT_FDCWD, (key_dir / MARK_NAME).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) return opened.error() == ENOENT ? Seen::Clear : Seen::Foreign;
  if (!S_ISREG(opened->st.st_mode) || opened->st.st_uid != ::geteuid()) return Seen::Foreign;
  HeldMark held;
  switch (held.take(std::move(opened->file))) {
    case HeldMark::Taken::Busy: return Seen::Live;
    case HeldMark::Taken::Failed: return Seen::Foreign;
    case HeldMark::Taken::Yes: break;
  }
  if (!held.named(key_dir)) return Seen::Again;
  const auto text = read_held(held);
  if (!text) return Seen::Foreign;
  if (text->empty()) {
    // A claim's placeholder that a kill left, or an empty file: it holds nothing, and no live
    // claim holds it locked.
    held.remove(key_dir);
    return Seen::Again;
  }
  const auto mark = decode(*text);
  if (!mark) return Seen::Foreign;
  if ((!held.locked() || !mark->locked) && creator_alive(mark->creator)) return Seen::Live;
  if (apply(key_dir, *mark) != Applied::Done && !undo(key_dir, *mark)) return Seen::Stuck;
  held.remove(key_dir);
  return Seen::Clear;
}

// Gives a new mark its name, holding it before that; `held` is then this call's. Taken: the
// name is someone else's (a mark, or any entry).
enum class Claim { Made, Taken, Failed };
Claim claim(const fs::path& key_dir, Mark& mark, HeldMark& held) {
  auto file = file_io::OutputFile::create(key_dir / MARK_NAME, false, KEY_FILE_MODE);
  if (!file) return Claim::Failed;
  OpenFile own(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0));
  if (!own || held.take(std::move(own)) != HeldMark::Taken::Yes) return Claim::Failed;
  mark.locked = held.locked();
  const std::string text = encode(mark);
  if (!fill(*file, text)) return Claim::Failed;
  if (auto named = file->commit(); !named) {
    if (!file->named()) return named.error().os_code() == EEXIST ? Claim::Taken : Claim::Failed;
    // Named, but its folder's sync failed: it stands as a claim that another can settle.
  }
  // What the next actor on the mark would read is read back.
  if (!held.named(key_dir) || read_held(held) != text) {
    held.remove(key_dir);
    return Claim::Failed;
  }
  return Claim::Made;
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

  Mark mine{this_process(), false, overwrite, std::string(sealed_private), std::string(public_pem), {}, {}};
  HeldMark held;
  const auto give_up_at = std::chrono::steady_clock::now() + WAIT_FOR_OTHER;
  for (;;) {
    const Seen seen = settle_once(key_dir);
    if (seen == Seen::Foreign || seen == Seen::Stuck) return false;
    if (seen == Seen::Clear) {
      // A call that is refused anyway writes nothing.
      if (!overwrite && key_name_taken(key_dir)) return false;
      if (overwrite && (!record_old(key_dir / PRIVATE_NAME, mine.old_private) ||
                        !record_old(key_dir / PUBLIC_NAME, mine.old_public)))
        return false;
      const Claim c = claim(key_dir, mine, held);
      if (c == Claim::Made) break;
      if (c == Claim::Failed) return false;
      // Taken just now: the next look tells whose it is.
    }
    if (std::chrono::steady_clock::now() >= give_up_at) return false;
    std::this_thread::sleep_for(WAIT_STEP);
  }

  const bool stored = make_private(key_dir) && apply(key_dir, mine) == Applied::Done;
  // A pair that cannot be taken back is left to the next use, which settles it from the mark.
  if (stored || undo(key_dir, mine)) held.remove(key_dir);
  return stored;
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
  auto file = open_output_file(path, overwrite, KEY_FILE_MODE);
  return file && fill(*file, data) && file->commit();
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

bool restore_key_folder(const fs::path& folder, bool wait) {
  const fs::path key_dir = key_dir_of(folder);
  struct stat st {};
  // Almost always there is nothing to do, found by one lookup.
  if (::lstat((key_dir / MARK_NAME).c_str(), &st) != 0) return true;
  const auto give_up_at = std::chrono::steady_clock::now() + WAIT_FOR_OTHER;
  for (;;) {
    const Seen seen = settle_once(key_dir);
    if (seen == Seen::Clear || seen == Seen::Foreign) return true;
    if (seen == Seen::Stuck || (seen == Seen::Live && !wait) ||
        std::chrono::steady_clock::now() >= give_up_at)
      return false;
    std::this_thread::sleep_for(WAIT_STEP);
  }
}

}  // namespace brim_encrypt
