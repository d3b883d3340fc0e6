// Throughput of decryption against OpenSSL's own private-key rate on one block, measured in
// the same run, and peak memory for a small and a large file. The one password derivation
// per decrypt_file is measured apart and taken out.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "peak_growth.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* PASSWORD = "bench password";
constexpr std::size_t FILE_SIZE = 4u << 20;
fs::path g_root;
brim_encrypt::RsaKey g_private;
std::string g_encrypted;  // the 4 MiB file, encrypted once

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string encrypted_of_size(std::size_t size) {
  std::string plain(size, '\0');
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 % 251);
  write_bytes(g_root / "make.bin", plain);
  if (!brim_encrypt::encrypt_file((g_root / "make.bin").string(), true, 1, "undefined")) std::abort();
  std::string encrypted = read_all(g_root / "make.brim");
  fs::remove(g_root / "make.brim");
  return encrypted;
}

void setup_profile() {
  char pattern[] = "/tmp/brimsafe-bench-XXXXXX";
  g_root = mkdtemp(pattern);
  setenv("XDG_CONFIG_HOME", g_root.c_str(), 1);
  auto pair = brim_encrypt::generate_keys(false, PASSWORD);
  if (!pair) std::abort();
  g_private = std::move(pair->private_key);
  g_encrypted = encrypted_of_size(FILE_SIZE);
}

// The whole operation, derivation and syncs included.
void BM_DecryptFile4MiB(benchmark::State& state) {
  const fs::path input = g_root / "big.brim";
  for (auto _ : state) {
    state.PauseTiming();
    write_bytes(input, g_encrypted);
    state.ResumeTiming();
    auto r = brim_encrypt::decrypt_file(input.string(), true, PASSWORD);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}
BENCHMARK(BM_DecryptFile4MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

// The one derivation and key parse of each call (it writes the "Load key" line too).
void BM_LoadPrivateKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = brim_encrypt::load_private_key(PASSWORD);
    if (!key) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadPrivateKey)->Unit(benchmark::kMillisecond)->Iterations(3);

// The block loop of decrypt_file with the key already loaded, on real files.
void BM_DecryptBlocks4MiB(benchmark::State& state) {
  const fs::path input = g_root / "loop.brim";
  const fs::path output = g_root / "loop.bin";
  write_bytes(input, g_encrypted);
  const off_t first_block = 8 + static_cast<unsigned char>(g_encrypted[6]) * 256 +
                            static_cast<unsigned char>(g_encrypted[7]);
  for (auto _ : state) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::lseek(in, first_block, SEEK_SET);
    auto r = brim_encrypt::decrypt_blocks(in, out, g_private.get());
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}
BENCHMARK(BM_DecryptBlocks4MiB)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_RawPrivateDecrypt(benchmark::State& state) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_private.get(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  const std::size_t first_block = 8 + static_cast<unsigned char>(g_encrypted[6]) * 256u +
                                  static_cast<unsigned char>(g_encrypted[7]);
  const auto* block = reinterpret_cast<const unsigned char*>(g_encrypted.data() + first_block);
  unsigned char plain[256];
  for (auto _ : state) {
    size_t length = sizeof plain;
    if (EVP_PKEY_decrypt(ctx, plain, &length, block, 256) <= 0) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain);
  }
  EVP_PKEY_CTX_free(ctx);
  // Counted in plain bytes, as the file benchmarks are: a full block carries 245.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 245));
}
BENCHMARK(BM_RawPrivateDecrypt)->MinTime(3.0);

long peak_growth_kib(std::size_t size) {
  const fs::path input = g_root / "mem.brim";
  write_bytes(input, encrypted_of_size(size));
  const fs::path warm = g_root / "warm.brim";
  write_bytes(warm, encrypted_of_size(1000));
  // A first small file loads the library's state, which does not grow with size.
  return peak_growth_in_child_kib(
      [&] { (void)brim_encrypt::decrypt_file(warm.string(), true, PASSWORD); },
      [&] { return brim_encrypt::decrypt_file(input.string(), true, PASSWORD).has_value(); });
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      seconds[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rate[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double find(const std::map<std::string, double>& m, const std::string& prefix) const {
    for (const auto& [name, value] : m)
      if (name.rfind(prefix, 0) == 0) return value;
    return 0;
  }
  std::map<std::string, double> rate, seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup_profile();
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  const double raw = recorder.find(recorder.rate, "BM_RawPrivateDecrypt");
  const double loop = recorder.find(recorder.rate, "BM_DecryptBlocks4MiB");
  const double file_s = recorder.find(recorder.seconds, "BM_DecryptFile4MiB");
  const double load_s = recorder.find(recorder.seconds, "BM_LoadPrivateKey");
  if (raw > 0 && loop > 0)
    std::printf("block loop / raw private-key rate: %.3f (goal >= 0.95)\n", loop / raw);
  if (raw > 0 && file_s > load_s && load_s > 0)
    std::printf("decrypt_file less one key load (%.0f ms) / raw rate: %.3f\n", load_s * 1e3,
                FILE_SIZE / (file_s - load_s) / raw);
  std::printf("peak memory growth: 1 MiB %ld KiB, 8 MiB %ld KiB\n", peak_growth_kib(1u << 20),
              peak_growth_kib(8u << 20));
  g_private.reset();
  fs::remove_all(g_root);
  benchmark::Shutdown();
  return 0;
}
