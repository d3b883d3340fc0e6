// One core operation in a process of its own, for the fault and crash harnesses:
//   fault_driver [OPTIONS] encrypt PATH [OVERWRITE(0|1)]
//   fault_driver [OPTIONS] decrypt PATH PASSWORD [OVERWRITE(0|1)]
//   fault_driver [OPTIONS] create PASSWORD OVERWRITE(0|1)
//   fault_driver [OPTIONS] check
// The --no- options make the process see a file system as network and user-space file
// systems often are:
//   --no-tmpfile       every open with O_TMPFILE fails (EOPNOTSUPP): no unnamed files;
//   --no-rename-flags  renameat2 with any flag fails (EINVAL);
//   --no-flock         flock fails (ENOLCK), as without a lock service;
//   --no-links         link and linkat fail (EPERM): no hard links (with --no-tmpfile, as a
//                      virtual machine's shared folder or a FUSE file system without them);
//   --no-folder-sync   fsync and fdatasync of a folder fail (EINVAL); of a file they work.
// --at CALL:NAME:ACTION, any number of times, acts on every call of kind CALL whose path ends
// in the component NAME, exactly:
//   CALL    name: rename, renameat, renameat2, link, linkat (the new path);
//           open: open, openat, open64, openat64 (the path);
//           remove: unlink, unlinkat (the path);
//   ACTION  kill: SIGKILL before the call; delay=SECONDS (decimal): sleep, then the call;
//           fail=ERRNO (EPERM, EIO, EACCES, ENOSPC or EINVAL): no call, -1 with that errno.
// Hooks of one call act in the order given.
// "check" is the profile check: it prints "ok" when a profile is found, else "fail".
// Prints "ok" and the record, or "fail" and the error, and exits 0 or 1. The operation is
// framed by two opens of paths that never exist, so that a system-call trace shows which
// calls belong to it and which to start-up and exit.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gcrypt.h>

#include "brim_encrypt/seal.hpp"
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/utility/key_folder.hpp"
#include "commands/dispatch.hpp"

namespace {

constexpr const char* kBegin = "/brim-fault-mark/begin";
constexpr const char* kEnd = "/brim-fault-mark/end";

void mark(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

int usage() {
  std::fputs("usage: fault_driver [--no-tmpfile] [--no-rename-flags] [--no-flock] [--no-links]\n"
             "                    [--no-folder-sync] [--at CALL:NAME:ACTION]...\n"
             "                    encrypt PATH [0|1] | decrypt PATH PASSWORD [0|1] |\n"
             "                    create PASSWORD 0|1 | check\n"
             "CALL: name, open or remove; ACTION: kill, delay=SECONDS or fail=ERRNO;\n"
             "ERRNO: EPERM, EIO, EACCES, ENOSPC or EINVAL\n",
             stderr);
  return 2;
}

// The --at hooks. The interposed functions below may run before main and after it returns,
// in the libraries' start-up and exit, so the table is plain data, constant-initialized, and
// the names point into argv.
enum class Call { Name, Open, Remove };
struct Hook {
  Call call = Call::Name;
  std::string_view name;
  enum { Kill, Delay, Fail } action = Kill;
  double seconds = 0;
  int error = 0;
};
constexpr std::size_t kMaxHooks = 16;
constinit Hook hooks[kMaxHooks];
constinit std::size_t hook_count = 0;
constinit bool no_folder_sync = false;

// "CALL:NAME:ACTION"; NAME is what lies between the first colon and the last.
bool add_hook(std::string_view spec) {
  const auto first = spec.find(':'), last = spec.rfind(':');
  if (first == std::string_view::npos || first == last || hook_count == kMaxHooks) return false;
  Hook hook{};
  const std::string_view call = spec.substr(0, first), action = spec.substr(last + 1);
  hook.name = spec.substr(first + 1, last - first - 1);
  if (call == "name") hook.call = Call::Name;
  else if (call == "open") hook.call = Call::Open;
  else if (call == "remove") hook.call = Call::Remove;
  else return false;
  if (hook.name.empty() || hook.name.find('/') != std::string_view::npos) return false;
  if (action == "kill") {
    hook.action = Hook::Kill;
  } else if (action.starts_with("delay=")) {
    const std::string text(action.substr(6));
    char* end = nullptr;
    hook.action = Hook::Delay;
    hook.seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(hook.seconds) || hook.seconds < 0) return false;
  } else if (action.starts_with("fail=")) {
    static constexpr std::pair<std::string_view, int> kErrors[] = {
        {"EPERM", EPERM}, {"EIO", EIO}, {"EACCES", EACCES}, {"ENOSPC", ENOSPC}, {"EINVAL", EINVAL}};
    hook.action = Hook::Fail;
    for (const auto& [name, error] : kErrors)
      if (action.substr(5) == name) hook.error = error;
    if (hook.error == 0) return false;
  } else {
    return false;
  }
  hooks[hook_count++] = hook;
  return true;
}

// Runs the hooks of a call of kind `call` on `path`: the errno it is to fail with, or 0 to
// make it.
int maybe_hook(Call call, const char* path) {
  if (path == nullptr) return 0;
  std::string_view last(path);
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  for (std::size_t i = 0; i < hook_count; ++i) {
    const Hook& hook = hooks[i];
    if (hook.call != call || hook.name != last) continue;
    switch (hook.action) {
      case Hook::Kill: ::raise(SIGKILL); break;
      case Hook::Delay: std::this_thread::sleep_for(std::chrono::duration<double>(hook.seconds)); break;
      case Hook::Fail: return hook.error;
    }
  }
  return 0;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// The open calls' common part; the mode is passed only with a create or an unnamed file.
int hooked_openat(int dir, const char* path, int flags, va_list args) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = has_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
  if (const int error = maybe_hook(Call::Open, path)) return fail_with(error);
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

// Whether fsync or fdatasync of `fd` is to fail: only with --no-folder-sync is the file type
// looked at, so that without it the calls are the very ones glibc would make.
bool folder_sync_refused(int fd) {
  struct stat st;
  return no_folder_sync && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

// The system calls that the options make fail, as one seccomp filter.
struct Refusals {
  bool tmpfile = false;
  bool rename_flags = false;
  bool flock = false;
  bool links = false;
  bool any() const { return tmpfile || rename_flags || flock || links; }
};

// Each refused call is one block of instructions that ends by jumping on to the next block;
// a flag argument is tested in its low word, where every bit in question lies.
bool install(const Refusals& r) {
  constexpr unsigned kTmpfileBit = 020000000;
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  // nr == call and (arg & mask) != 0 (mask 0: any call) -> errno.
  const auto refuse = [&f](unsigned nr, int arg, unsigned mask, int error) {
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (mask == 0) {
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    } else {
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3));
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                           static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * arg)));
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
  };
  if (r.tmpfile) refuse(__NR_openat, 2, kTmpfileBit, EOPNOTSUPP);
  if (r.rename_flags) refuse(__NR_renameat2, 4, ~0u, EINVAL);
  if (r.flock) refuse(__NR_flock, 0, 0, ENOLCK);
  if (r.links) {
    refuse(__NR_linkat, 0, 0, EPERM);
#ifdef __NR_link
    refuse(__NR_link, 0, 0, EPERM);
#endif
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

int answer(bool ok, const std::string& text) {
  std::printf("%s\n%s\n", ok ? "ok" : "fail", text.c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

template <typename Result>
int answer_record(const Result& result) {
  if (!result) return answer(false, result.error().to_string());
  auto json = result->to_json();
  return answer(true, json ? json->dump() : std::string("?"));
}

}  // namespace

// The core is a static library linked into this program, so its calls of these bind here;
// the shared libraries' calls may too. Each makes the system call glibc would make, so that
// the seccomp filters and the sweep's traces see the same calls as without the hooks.
extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = hooked_openat(AT_FDCWD, path, flags, args);
  va_end(args);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = hooked_openat(dir, path, flags, args);
  va_end(args);
  return fd;
}

// glibc's names for the same calls, which a build with 64-bit file offsets binds to.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

int rename(const char* from, const char* to) noexcept {
  if (const int error = maybe_hook(Call::Name, to)) return fail_with(error);
#ifdef SYS_rename
  return static_cast<int>(::syscall(SYS_rename, from, to));
#else
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
#endif
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (const int error = maybe_hook(Call::Name, to)) return fail_with(error);
#ifdef SYS_renameat
  return static_cast<int>(::syscall(SYS_renameat, from_dir, from, to_dir, to));
#else
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
#endif
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  if (const int error = maybe_hook(Call::Name, to)) return fail_with(error);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

int link(const char* from, const char* to) noexcept {
  if (const int error = maybe_hook(Call::Name, to)) return fail_with(error);
#ifdef SYS_link
  return static_cast<int>(::syscall(SYS_link, from, to));
#else
  return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
#endif
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  if (const int error = maybe_hook(Call::Name, to)) return fail_with(error);
  return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

int unlink(const char* path) noexcept {
  if (const int error = maybe_hook(Call::Remove, path)) return fail_with(error);
#ifdef SYS_unlink
  return static_cast<int>(::syscall(SYS_unlink, path));
#else
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
#endif
}

int unlinkat(int dir, const char* path, int flags) noexcept {
  if (const int error = maybe_hook(Call::Remove, path)) return fail_with(error);
  return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
}

int fsync(int fd) {
  return folder_sync_refused(fd) ? fail_with(EINVAL) : static_cast<int>(::syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  return folder_sync_refused(fd) ? fail_with(EINVAL) : static_cast<int>(::syscall(SYS_fdatasync, fd));
}

}  // extern "C"

int main(int argc, char** argv) {
  Refusals refusals;
  for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
    const std::string option = argv[1];
    if (option == "--no-tmpfile") refusals.tmpfile = true;
    else if (option == "--no-rename-flags") refusals.rename_flags = true;
    else if (option == "--no-flock") refusals.flock = true;
    else if (option == "--no-links") refusals.links = true;
    else if (option == "--no-folder-sync") no_folder_sync = true;
    else if (option == "--at" && argc > 2 && add_hook(argv[2])) {
      --argc;
      ++argv;
    } else {
      return usage();
    }
  }
  if (refusals.any() && !install(refusals)) {
    std::perror("seccomp");
    return 2;
  }
  if (argc < 2) return usage();
  const std::string op = argv[1];
  // The libraries' one-time start-up stays outside the faulted span. libgcrypt's aborts the
  // process by its own design when /proc/sys/crypto/fips_enabled cannot be read, which no
  // code of ours can answer.
  (void)brim_encrypt::utility::get_default_path(app::BaseDirectory::AppConfig);
  brim_encrypt::init_crypto_libraries();
  unsigned char byte;
  RAND_bytes(&byte, 1);

  if (op == "check" && argc == 2) {
    mark(kBegin);
    const bool found = commands::check_private_key();
    mark(kEnd);
    return answer(found, "");
  }
  const auto flag = [&](int at) { return argc > at && std::strcmp(argv[at], "1") == 0; };
  if (op == "encrypt" && (argc == 3 || argc == 4)) {
    mark(kBegin);
    auto result = brim_encrypt::encrypt_file(argv[2], flag(3), 1, "undefined");
    mark(kEnd);
    return answer_record(result);
  }
  if (op == "decrypt" && (argc == 4 || argc == 5)) {
    mark(kBegin);
    auto result = brim_encrypt::decrypt_file(argv[2], flag(4), argv[3]);
    mark(kEnd);
    return answer_record(result);
  }
  if (op == "create" && argc == 4) {
    mark(kBegin);
    auto result = brim_encrypt::generate_keys(flag(3), argv[2]);
    mark(kEnd);
    return answer(result.has_value(), result ? "" : result.error().to_string());
  }
  return usage();
}
