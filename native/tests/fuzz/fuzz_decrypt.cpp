// libFuzzer target: arbitrary bytes decrypted as an encrypted file with a fixed key pair.
// Most inputs go through the header reader and the block loop with the key loaded once; one
// in kFullRate goes through decrypt_file whole (which derives the password key, ~0.1 s).
// Either way nothing may crash, and a failed decryption must leave the input as it was and
// no output beside it.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"

namespace fs = std::filesystem;
using namespace brim_encrypt;

namespace {

constexpr unsigned kFullRate = 256;
constexpr const char* kPassword = "fuzz";

fs::path g_files;
RsaKey g_key;
int g_out = -1;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Real files of a few sizes around the chunk edges, encrypted with this run's key pair.
void write_seeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  const std::size_t sizes[] = {0, 1, 244, 245, 246, 490, 1000};
  for (std::size_t size : sizes) {
    const fs::path plain = g_files / ("seed" + std::to_string(size) + ".txt");
    write_all(plain, std::string(size, static_cast<char>('a' + size % 26)));
    if (!encrypt_file(plain.string(), false, 1, "undefined")) broken("seed encryption failed");
    const fs::path brim = g_files / ("seed" + std::to_string(size) + ".brim");
    fs::rename(brim, corpus / ("seed-" + std::to_string(size)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/brim-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) broken("no temporary folder");
  const fs::path root = pattern;
  fs::create_directories(root / "keys");
  fs::create_directories(root / "files");
  setenv("BRIM_FUZZ_KEY_FOLDER", (root / "keys").c_str(), 1);
  g_files = root / "files";
  auto pair = generate_keys(false, kPassword);
  if (!pair) broken("no key pair");
  g_key = std::move(pair->private_key);
  g_out = memfd_create("plain", MFD_CLOEXEC);
  if (const char* corpus = std::getenv("BRIM_FUZZ_SEEDS")) write_seeds(corpus);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned count = 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const fs::path path = g_files / "in.brim";
  write_all(path, input);

  if (++count % kFullRate != 0) {
    OpenFile in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) broken("input not readable");
    if (::ftruncate(g_out, 0) != 0 || ::lseek(g_out, 0, SEEK_SET) != 0) broken("memfd");
    if (read_header(in)) (void)decrypt_blocks(in.fd(), g_out, g_key.get());
    if (read_all(path) != input) broken("the input changed");
    return 0;
  }

  auto result = decrypt_file(path.string(), false, kPassword);
  std::size_t others = 0;
  for (const auto& e : fs::directory_iterator(g_files))
    if (e.path() != path) ++others;
  if (result) {
    if (fs::exists(path) || others != 1) broken("success, but not one output in place of the input");
  } else {
    if (!fs::exists(path) || read_all(path) != input) broken("failure, and the input changed");
    if (others != 0) broken("failure, and an output was left");
  }
  for (const auto& e : fs::directory_iterator(g_files)) fs::remove_all(e.path());
  return 0;
}
