// Throughput of decryption against OpenSSL's own private-key rate, measured in the same run
// on one thread and on as many threads as the block pool has, and peak memory for a small
// and a large file. The one password derivation per decrypt_file is measured apart and
// taken out.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/decrypt.hpp"
#include "brim_encrypt/encrypt.hpp"
#include "brim_encrypt/keys.hpp"
#include "peak_growth.hpp"
#include "run_recorder.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* PASSWORD = "bench password";
constexpr std::size_t FILE_SIZE = 16u << 20;
fs::path g_root;
brim_encrypt::RsaKey g_private;
std::string g_encrypted;  // the 16 MiB file, encrypted once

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

// Writes a plain file of `size` bytes next to `brim` and encrypts it into `brim`.
void encrypt_to(const fs::path& brim, std::size_t size) {
  fs::path plain = brim;
  plain.replace_extension(".bin");
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251);
  write_bytes(plain, content);
  if (!brim_encrypt::encrypt_file(plain.string(), true, 1, "undefined")) std::abort();
}

std::string encrypted_of_size(std::size_t size) {
  encrypt_to(g_root / "make.brim", size);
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
}

// The whole operation, derivation and syncs included.
void BM_DecryptFile16MiB(benchmark::State& state) {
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
BENCHMARK(BM_DecryptFile16MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The one derivation and key parse of each call (it writes the "Load key" line too).
void BM_LoadPrivateKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = brim_encrypt::load_private_key(PASSWORD);
    if (!key) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadPrivateKey)->Unit(benchmark::kMillisecond)->Iterations(3);

// The block loop of decrypt_file with the key already loaded, on real files.
void BM_DecryptBlocks16MiB(benchmark::State& state) {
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
BENCHMARK(BM_DecryptBlocks16MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One thread's loop of raw private-key operations with a context of its own on the shared
// key, as the pool's lanes have.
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

// The files of a memory run, made in a child of their own: this process must not start the
// block threads before its children are forked, as a child has none of them. The run
// decrypts them, so each run gets new ones.
void make_memory_inputs(std::size_t size) {
  const pid_t child = fork();
  if (child == 0) {
    encrypt_to(g_root / "mem.brim", size);
    // As many batches as one operation keeps in flight, so that every lane is filled.
    const std::size_t warm = (brim_encrypt::block_loop_batches_in_flight() + 1) *
                             brim_encrypt::DECRYPT_BATCH_BLOCKS * 245;
    for (int i = 0; i < 2; ++i) encrypt_to(g_root / ("warm" + std::to_string(i) + ".brim"), warm);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

long peak_growth_kib(std::size_t size) {
  make_memory_inputs(size);
  // First files of a few batches load the library's state and start the block threads,
  // which do not grow with size. It takes two: the first call's derivation has given its
  // memory back before the threads' stacks and heaps are touched, so only the second call's
  // peak holds both.
  return peak_growth_in_child_kib(
      [&] {
        for (int i = 0; i < 2; ++i)
          (void)brim_encrypt::decrypt_file((g_root / ("warm" + std::to_string(i) + ".brim")).string(),
                                           true, PASSWORD);
      },
      [&] { return brim_encrypt::decrypt_file((g_root / "mem.brim").string(), true, PASSWORD).has_value(); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int threads = static_cast<int>(brim_encrypt::block_pool_threads());
  register_on_threads("BM_RawPrivateDecrypt", BM_RawPrivateDecrypt, threads, 3.0);
  setup_profile();
  const long growth_1 = peak_growth_kib(1u << 20);
  const long growth_16 = peak_growth_kib(16u << 20);
  g_encrypted = encrypted_of_size(FILE_SIZE);
  RunRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  const std::string all = "threads:" + std::to_string(threads);
  const double raw_one = recorder.rate("BM_RawPrivateDecrypt", "threads:1");
  const double raw_all = recorder.rate("BM_RawPrivateDecrypt", all);
  const double loop = recorder.rate("BM_DecryptBlocks16MiB");
  const double file_s = recorder.seconds("BM_DecryptFile16MiB");
  const double load_s = recorder.seconds("BM_LoadPrivateKey");
  std::printf("block pool: %d thread(s)\n", threads);
  if (raw_all > 0 && loop > 0)
    std::printf("block loop / raw private-key rate on %d thread(s): %.3f\n", threads, loop / raw_all);
  if (raw_all > 0 && file_s > load_s && load_s > 0) {
    const double rate = FILE_SIZE / (file_s - load_s);
    std::printf("decrypt_file less one key load (%.0f ms) / raw rate on %d thread(s): %.3f (goal %s)\n",
                load_s * 1e3, threads, rate / raw_all, threads > 1 ? ">= 0.85" : ">= 0.95");
    if (threads > 1 && raw_one > 0)
      std::printf("decrypt_file less one key load / raw rate on one thread: %.3f\n", rate / raw_one);
    std::printf("decrypt_file of 64 MiB, estimated: %.1f s\n", 4 * (file_s - load_s) + load_s);
  }
  std::printf("peak memory growth: 1 MiB %ld KiB, 16 MiB %ld KiB (goal <= 1024, flat)\n",
              growth_1, growth_16);
  g_private.reset();
  fs::remove_all(g_root);
  benchmark::Shutdown();
  return 0;
}
