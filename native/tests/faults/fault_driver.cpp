// One core operation in a process of its own, for the fault and crash harnesses:
//   fault_driver encrypt PATH
//   fault_driver decrypt PATH PASSWORD
//   fault_driver create PASSWORD OVERWRITE(0|1)
// Prints "ok" and the record, or "fail" and the error, and exits 0 or 1. The operation is
// framed by two opens of paths that never exist, so that a system-call trace shows which
// calls belong to it and which to start-up and exit.

#include <fcntl.h>
#include <unistd.h>

#include <gcrypt.h>

#include "brim_encrypt/seal.hpp"
#include <openssl/crypto.h>
#include <openssl/rand.h>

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
  std::fputs("usage: fault_driver encrypt PATH | decrypt PATH PASSWORD | create PASSWORD 0|1\n",
             stderr);
  return 2;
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
  if (argc < 3) return usage();
  const std::string op = argv[1];
  // The libraries' one-time start-up stays outside the faulted span. libgcrypt's aborts the
  // process by its own design when /proc/sys/crypto/fips_enabled cannot be read, which no
  // code of ours can answer.
  (void)brim_encrypt::utility::get_default_path(app::BaseDirectory::AppConfig);
  brim_encrypt::init_crypto_libraries();
  unsigned char byte;
  RAND_bytes(&byte, 1);

  if (op == "encrypt" && argc == 3) {
    mark(kBegin);
    auto result = brim_encrypt::encrypt_file(argv[2], false, 1, "undefined");
    mark(kEnd);
    return answer_record(result);
  }
  if (op == "decrypt" && argc == 4) {
    mark(kBegin);
    auto result = brim_encrypt::decrypt_file(argv[2], false, argv[3]);
    mark(kEnd);
    return answer_record(result);
  }
  if (op == "create" && argc == 4) {
    const bool overwrite = std::strcmp(argv[3], "1") == 0;
    mark(kBegin);
    auto result = brim_encrypt::generate_keys(overwrite, argv[2]);
    mark(kEnd);
    return answer(result.has_value(), result ? "" : result.error().to_string());
  }
  return usage();
}
