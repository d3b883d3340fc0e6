// One core operation in a process of its own, for the fault and crash harnesses:
//   fault_driver [--no-tmpfile] encrypt PATH [OVERWRITE(0|1)]
//   fault_driver [--no-tmpfile] decrypt PATH PASSWORD [OVERWRITE(0|1)]
//   fault_driver [--no-tmpfile] create PASSWORD OVERWRITE(0|1)
// --no-tmpfile makes every open with O_TMPFILE fail, as on a file system without unnamed
// files.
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

#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/utility/key_folder.hpp"

namespace {

constexpr const char* kBegin = "/brim-fault-mark/begin";
constexpr const char* kEnd = "/brim-fault-mark/end";

void mark(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

int usage() {
  std::fputs("usage: fault_driver [--no-tmpfile] encrypt PATH [0|1] | decrypt PATH PASSWORD [0|1] | "
             "create PASSWORD 0|1\n",
             stderr);
  return 2;
}

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

// A seccomp filter: openat with the O_TMPFILE bit fails with EOPNOTSUPP. The flags are the
// third argument; the bit lies in its low word.
bool refuse_unnamed_files() {
  constexpr unsigned kTmpfileBit = 020000000;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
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
  if (argc > 1 && std::strcmp(argv[1], "--no-tmpfile") == 0) {
    if (!refuse_unnamed_files()) {
      std::perror("seccomp");
      return 2;
    }
    --argc;
    ++argv;
  }
  if (argc < 3) return usage();
  const std::string op = argv[1];
  // The libraries' one-time start-up stays outside the faulted span. libgcrypt's aborts the
  // process by its own design when /proc/sys/crypto/fips_enabled cannot be read, which no
  // code of ours can answer.
  (void)brim_encrypt::utility::get_default_path(app::BaseDirectory::AppConfig);
  brim_encrypt::init_crypto_libraries();
  unsigned char byte;
  RAND_bytes(&byte, 1);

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
