// Throughput of encrypt_file against OpenSSL's own public-key rate on 245-byte chunks,
// measured in the same run on one thread and on as many threads as the block pool has, and
// peak memory for a small and a large file. Also what loading the public key costs each
// call (mostly OpenSSL's public-key check) against the raw check, and its share of encrypting
// a small and a mid-sized file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "peak_growth.hpp"
#include "run_recorder.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_root;
EVP_PKEY* g_key = nullptr;

void write_plain(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece(1 << 20, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 % 251);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void setup_profile() {
  char pattern[] = "/tmp/brimsafe-bench-XXXXXX";
  g_root = mkdtemp(pattern);
  setenv("XDG_CONFIG_HOME", g_root.c_str(), 1);
  fs::create_directories(g_root / "brimsafe");
  g_key = EVP_RSA_gen(2048);
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(g_key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                                        "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  OSSL_ENCODER_to_data(ctx, &data, &length);
  OSSL_ENCODER_CTX_free(ctx);
  std::ofstream(g_root / "brimsafe" / "public.key", std::ios::binary)
      .write(reinterpret_cast<char*>(data), static_cast<std::streamsize>(length));
  OPENSSL_free(data);
}

// The whole operation on a plain file of `size` bytes, its final flush to disk included.
void encrypt_repeatedly(benchmark::State& state, std::size_t size) {
  const fs::path plain = g_root / "plain.bin";
  for (auto _ : state) {
    state.PauseTiming();
    write_plain(plain, size);
    state.ResumeTiming();
    auto r = brim_encrypt::encrypt_file(plain.string(), true, 1, "undefined");
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  fs::remove(g_root / "plain.brim");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_EncryptFile64MiB(benchmark::State& state) { encrypt_repeatedly(state, 64u << 20); }
BENCHMARK(BM_EncryptFile64MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// One thread's loop of raw public-key operations with a context of its own on the shared
// key, as the pool's lanes have.
void BM_RawPublicEncrypt245(benchmark::State& state) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char chunk[245] = {1, 2, 3};
  unsigned char block[256];
  for (auto _ : state) {
    size_t length = sizeof block;
    if (EVP_PKEY_encrypt(ctx, block, &length, chunk, sizeof chunk) <= 0)
      state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(block);
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeof chunk));
}

// Key folder checks, read, parse and OpenSSL's public-key check, as every call does.
void BM_LoadPublicKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = brim_encrypt::load_public_key();
    if (!key) state.SkipWithError(key.error().to_string().c_str());
  }
}
BENCHMARK(BM_LoadPublicKey)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RawPublicKeyCheck(benchmark::State& state) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_key, nullptr);
  for (auto _ : state)
    if (EVP_PKEY_public_check(ctx) != 1) state.SkipWithError("check failed");
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_RawPublicKeyCheck)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_EncryptSmallFile(benchmark::State& state) {
  encrypt_repeatedly(state, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_EncryptSmallFile)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Growth of the peak resident size while one file of `size` bytes is encrypted, measured in
// a child so that nothing else of this run counts.
long peak_growth_kib(std::size_t size) {
  const fs::path plain = g_root / ("mem" + std::to_string(size) + ".bin");
  const fs::path warm = g_root / "warm.bin";
  write_plain(plain, size);
  // A first file of as many batches as one operation keeps in flight loads the key and the
  // library's state, starts the block threads and fills every lane, none of which grows
  // with size.
  write_plain(warm, (brim_encrypt::block_loop_batches_in_flight() + 1) *
                        brim_encrypt::ENCRYPT_BATCH_CHUNKS * 245);
  const long growth = peak_growth_in_child_kib(
      [&] { (void)brim_encrypt::encrypt_file(warm.string(), true, 1, "undefined"); },
      [&] { return brim_encrypt::encrypt_file(plain.string(), true, 1, "undefined").has_value(); });
  fs::remove_all(g_root / "warm.brim");
  fs::remove(g_root / ("mem" + std::to_string(size) + ".brim"));
  return growth;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int threads = static_cast<int>(brim_encrypt::block_pool_threads());
  register_on_threads("BM_RawPublicEncrypt245", BM_RawPublicEncrypt245, threads, 2.0);
  setup_profile();
  // Before the benchmarks start the block threads in this process.
  const long growth_1 = peak_growth_kib(1u << 20);
  const long growth_64 = peak_growth_kib(64u << 20);
  RunRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  const double file_rate = recorder.rate("BM_EncryptFile64MiB");
  const double raw_one = recorder.rate("BM_RawPublicEncrypt245", "threads:1");
  const double raw_all = recorder.rate("BM_RawPublicEncrypt245", "threads:" + std::to_string(threads));
  std::printf("block pool: %d thread(s)\n", threads);
  if (file_rate > 0 && raw_all > 0)
    std::printf("encrypt_file / raw public-key rate on %d thread(s): %.3f (goal >= 0.8)\n", threads,
                file_rate / raw_all);
  if (threads > 1 && file_rate > 0 && raw_one > 0)
    std::printf("encrypt_file / raw public-key rate on one thread: %.3f\n", file_rate / raw_one);
  std::printf("peak memory growth: 1 MiB %ld KiB, 64 MiB %ld KiB (goal <= 1024, flat)\n", growth_1,
              growth_64);
  const double load = recorder.seconds("BM_LoadPublicKey");
  const double check = recorder.seconds("BM_RawPublicKeyCheck");
  if (load > 0 && check > 0) std::printf("load_public_key / raw public-key check: %.3f\n", load / check);
  for (const char* size : {"4096", "1048576"}) {
    const double file = recorder.seconds("BM_EncryptSmallFile/", size);
    if (file > 0 && check > 0)
      std::printf("raw public-key check / encrypt_file of %s bytes: %.3f\n", size, check / file);
  }
  EVP_PKEY_free(g_key);
  fs::remove_all(g_root);
  benchmark::Shutdown();
  return 0;
}
