// One core operation in a process of its own, for the fault and crash harnesses:
//   fault_driver [OPTIONS] encrypt PATH [OVERWRITE(0|1)]
//   fault_driver [OPTIONS] decrypt PATH PASSWORD [OVERWRITE(0|1)]
//   fault_driver [OPTIONS] create PASSWORD OVERWRITE(0|1)
//   fault_driver [OPTIONS] check
// The options make the process see a file system as network and user-space file systems
// often are:
//   --no-tmpfile      every open with O_TMPFILE fails (EOPNOTSUPP): no unnamed files;
//   --no-rename-flags renameat2 with any flag fails (EINVAL);
//   --no-flock        flock fails (ENOLCK), as without a lock service.
// "check" is the profile check: it prints "ok" when a profile is found, else "fail".
// Prints "ok" and the record, or "fail" and the error, and exits 0 or 1. The operation is
// framed by two opens of paths that never exist, so that a system-call trace shows which
// calls belong to it and which to start-up and exit.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gcrypt.h>

#include "brim_encrypt/seal.hpp"
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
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
  std::fputs("usage: fault_driver [--no-tmpfile] [--no-rename-flags] [--no-flock] encrypt PATH [0|1] | "
             "decrypt PATH PASSWORD [0|1] | create PASSWORD 0|1 | check\n",
             stderr);
  return 2;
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
  bool any() const { return tmpfile || rename_flags || flock; }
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

int main(int argc, char** argv) {
  Refusals refusals;
  for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
    const std::string option = argv[1];
    if (option == "--no-tmpfile") refusals.tmpfile = true;
    else if (option == "--no-rename-flags") refusals.rename_flags = true;
    else if (option == "--no-flock") refusals.flock = true;
    else return usage();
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
