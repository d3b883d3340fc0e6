// The cost of sealing and of key creation, each beside the raw library operation that
// dominates it, measured in the same run so that the ratios mean something. The raw
// derivation runs its lanes one after another on one thread; sealing runs them side by side.

#include <benchmark/benchmark.h>

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "brim_encrypt/block_pool.hpp"
#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/seal.hpp"
#include "run_recorder.hpp"

namespace {

using namespace brim_encrypt;

// About the size of a private key's PEM text.
const std::string kData(1700, 'p');
constexpr std::string_view kPassword = "benchmark password";

void BM_RawArgon2id(benchmark::State& state) {
  std::string out(32, '\0');
  for (auto _ : state) {
    argon2_context ctx{};
    ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
    ctx.outlen = 32;
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kPassword.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(kPassword.size());
    ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(SEAL_SALT.data()));
    ctx.saltlen = static_cast<std::uint32_t>(SEAL_SALT.size());
    ctx.t_cost = ARGON2_PARAMS.passes;
    ctx.m_cost = ARGON2_PARAMS.memory_kib;
    ctx.lanes = ARGON2_PARAMS.lanes;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("argon2 failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_EncryptWithPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = encrypt_with_password(kPassword, kData);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
}

void BM_DecryptWithPassword(benchmark::State& state) {
  const std::string sealed = *encrypt_with_password(kPassword, kData);
  for (auto _ : state) {
    auto opened = decrypt_with_password(kPassword, sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}

// The cipher alone, with a fixed key: what sealing adds to the derivation.
void BM_SealWithFixedKey(benchmark::State& state) {
  const std::string key(32, 'k');
  for (auto _ : state) {
    auto sealed = seal_detail::seal_with_key(key, SEAL_NONCE, kData);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
}

void BM_RawRsa2048Keygen(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(RSA_KEY_BITS));
    if (key == nullptr) state.SkipWithError("keygen failed");
    EVP_PKEY_free(key);
  }
}

// The whole key creation: generation, PEM, seal and both files, into a scratch key folder.
void BM_GenerateKeys(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "brimsafe-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return state.SkipWithError("mkdtemp failed");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  for (auto _ : state) {
    auto pair = generate_keys(true, kPassword);
    if (!pair) state.SkipWithError("generate_keys failed");
  }
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EncryptWithPassword)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecryptWithPassword)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SealWithFixedKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRsa2048Keygen)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_GenerateKeys)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RunRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const double raw = recorder.seconds("BM_RawArgon2id");
  const double seal = recorder.seconds("BM_EncryptWithPassword");
  const double open = recorder.seconds("BM_DecryptWithPassword");
  std::printf("Argon2id on %u thread(s)\n", std::min(ARGON2_PARAMS.lanes, block_pool_threads()));
  if (raw > 0)
    std::printf("seal / one-thread raw Argon2id: %.3f, open / raw: %.3f (goal <= 0.35 on 8 cores)\n",
                seal / raw, open / raw);
  benchmark::Shutdown();
  return 0;
}
