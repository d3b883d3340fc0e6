// What loading the public key costs each encryption: load_public_key (key folder checks, read,
// parse and OpenSSL's public-key check) against the raw parse and the raw check measured in the
// same run, and the check's share of encrypting a small and a mid-sized file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "brim_encrypt/encrypt.hpp"
#include "run_recorder.hpp"

namespace fs = std::filesystem;

namespace {

// Scratch folder made by setup_profile and removed at the end of main; XDG_CONFIG_HOME points at
// it for the whole run.
fs::path g_root;
// Owned here, freed once at the end of main, after all benchmarks have run.
EVP_PKEY* g_key = nullptr;
// Public-key PEM held in memory, so BM_RawPublicKeyParse times no file read.
std::string g_pem;

// Must run before RunSpecifiedBenchmarks; mkdtemp fills in the X's of pattern in place, and setenv
// overwrites any value already set.
void setup_profile() {
  char pattern[] = "/tmp/brimsafe-bench-XXXXXX";
  g_root = mkdtemp(pattern);
  setenv("XDG_CONFIG_HOME", g_root.c_str(), 1);
  fs::create_directories(g_root / "brimsafe");
  // Replaces the folder's mode with owner read, write and execute alone, dropping all group and
  // other bits.
  fs::permissions(g_root / "brimsafe", fs::perms::owner_all);
  g_key = EVP_RSA_gen(2048);
  // Public selection with the "type-specific" structure yields a PKCS#1 RSA public key in PEM,
  // which is the form d2i_PublicKey decodes below.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(g_key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                                        "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  OSSL_ENCODER_to_data(ctx, &data, &length);
  OSSL_ENCODER_CTX_free(ctx);
  // Copied into g_pem before OPENSSL_free releases the encoder's buffer.
  g_pem.assign(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  std::ofstream(g_root / "brimsafe" / "public.key", std::ios::binary) << g_pem;
}

void BM_LoadPublicKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = brim_encrypt::load_public_key();
    if (!key) state.SkipWithError(key.error().to_string().c_str());
  }
}
BENCHMARK(BM_LoadPublicKey)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// OpenSSL's PEM reader and PKCS#1 decoder alone, from memory.
void BM_RawPublicKeyParse(benchmark::State& state) {
  for (auto _ : state) {
    // A new memory BIO each pass, so each parse starts at the text's beginning, and its creation
    // is timed along with the parse.
    BIO* bio = BIO_new_mem_buf(g_pem.data(), static_cast<int>(g_pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    EVP_PKEY* key = nullptr;
    if (PEM_read_bio(bio, &name, &header, &der, &length) == 1) {
      // d2i_PublicKey advances the pointer it is given, so a copy is passed and der stays valid
      // for OPENSSL_free.
      const unsigned char* p = der;
      key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length);
    }
    // All of the frees below accept null, so a failed read or decode leaks nothing.
    if (key == nullptr) state.SkipWithError("parse failed");
    EVP_PKEY_free(key);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    BIO_free(bio);
  }
}
BENCHMARK(BM_RawPublicKeyParse)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_RawPublicKeyCheck(benchmark::State& state) {
  // The context is made outside the loop, so each timed pass is the check alone.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_key, nullptr);
  for (auto _ : state)
    if (EVP_PKEY_public_check(ctx) != 1) state.SkipWithError("check failed");
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_RawPublicKeyCheck)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The whole operation on a plain file of state.range(0) bytes, its flushes to disk included.
void BM_EncryptFile(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const fs::path plain = g_root / "plain.bin";
  // Built once; its bytes are rewritten to the file untimed before every call.
  const std::string content(size, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(plain, std::ios::binary | std::ios::trunc) << content;
    state.ResumeTiming();
    auto r = brim_encrypt::encrypt_file(plain.string(), true, 1, "undefined");
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  fs::remove(g_root / "plain.brim");
}
BENCHMARK(BM_EncryptFile)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup_profile();
  RunRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  // Seconds per iteration; 0 when a benchmark did not run, which the conditions below screen out.
  const double load = recorder.seconds("BM_LoadPublicKey");
  const double parse = recorder.seconds("BM_RawPublicKeyParse");
  const double check = recorder.seconds("BM_RawPublicKeyCheck");
  // For example, with load 40 µs, parse 10 µs and check 25 µs this prints 40 / 35 = 1.143 and a
  // check share of 62 %.
  if (load > 0 && parse + check > 0)
    std::printf("load_public_key / (raw parse + raw check): %.3f; the check is %.0f %% of the load\n",
                load / (parse + check), 100 * check / load);
  for (const char* size : {"4096", "1048576"}) {
    // The prefix and the size together pick the run named for that Arg, such as
    // "BM_EncryptFile/4096".
    const double file = recorder.seconds("BM_EncryptFile/", size);
    if (file > 0 && check > 0)
      std::printf("raw check / encrypt_file of %s bytes: %.3f\n", size, check / file);
  }
  EVP_PKEY_free(g_key);
  fs::remove_all(g_root);
  benchmark::Shutdown();
  return 0;
}
