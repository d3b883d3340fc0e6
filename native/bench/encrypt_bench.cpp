// Throughput of encrypt_file against OpenSSL's own public-key rate on 245-byte chunks,
// measured in the same run, and peak memory for a small and a large file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "brim_encrypt/encrypt.hpp"
#include "peak_growth.hpp"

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

void BM_EncryptFile16MiB(benchmark::State& state) {
  const std::size_t size = 16u << 20;
  const fs::path plain = g_root / "big.bin";
  for (auto _ : state) {
    state.PauseTiming();
    write_plain(plain, size);
    state.ResumeTiming();
    auto r = brim_encrypt::encrypt_file(plain.string(), true, 1, "undefined");
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  fs::remove(g_root / "big.brim");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncryptFile16MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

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
BENCHMARK(BM_RawPublicEncrypt245)->MinTime(2.0);

// Growth of the peak resident size while one file of `size` bytes is encrypted, measured in
// a child so that nothing else of this run counts.
long peak_growth_kib(std::size_t size) {
  const fs::path plain = g_root / ("mem" + std::to_string(size) + ".bin");
  const fs::path warm = g_root / "warm.bin";
  write_plain(plain, size);
  write_plain(warm, 1000);
  // A first small file loads the key and the library's state, which do not grow with size.
  const long growth = peak_growth_in_child_kib(
      [&] { (void)brim_encrypt::encrypt_file(warm.string(), true, 1, "undefined"); },
      [&] { return brim_encrypt::encrypt_file(plain.string(), true, 1, "undefined").has_value(); });
  fs::remove_all(g_root / "warm.brim");
  fs::remove(g_root / ("mem" + std::to_string(size) + ".brim"));
  return growth;
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rate[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup_profile();
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  double file_rate = 0, raw_rate = 0;
  for (const auto& [name, value] : recorder.rate) {
    if (name.rfind("BM_EncryptFile16MiB", 0) == 0) file_rate = value;
    if (name.rfind("BM_RawPublicEncrypt245", 0) == 0) raw_rate = value;
  }
  if (file_rate > 0 && raw_rate > 0)
    std::printf("encrypt_file / raw public-key rate: %.3f (goal >= 0.9)\n", file_rate / raw_rate);
  std::printf("peak memory growth: 1 MiB %ld KiB, 64 MiB %ld KiB\n", peak_growth_kib(1u << 20),
              peak_growth_kib(64u << 20));
  EVP_PKEY_free(g_key);
  fs::remove_all(g_root);
  benchmark::Shutdown();
  return 0;
}
