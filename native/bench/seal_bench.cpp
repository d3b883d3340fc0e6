// The cost of sealing and of key creation, each beside the raw library operation that
// dominates it, measured in the same run so that the ratios mean something. The raw
// derivation runs its lanes one after another on one thread; sealing runs them side by side.
// The derivation on 1, 2, 4 and 8 threads, raw and as the program runs it, shows the count
// that the program uses.

#include <benchmark/benchmark.h>

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brim_encrypt/keys.hpp"
#include "brim_encrypt/seal.hpp"
#include "run_recorder.hpp"

namespace {

using namespace brim_encrypt;

// About the size of a private key's PEM text.
const std::string kData(1700, 'p');
constexpr std::string_view kPassword = "benchmark password";
constexpr unsigned kThreadCounts[] = {1, 2, 4, 8};

// The library alone, its lanes on `threads` threads.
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
    ctx.threads = static_cast<std::uint32_t>(state.range(0));
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("argon2 failed");
    benchmark::DoNotOptimize(out.data());
  }
}

// The program's derivation on `threads` threads: the check that the threads can be had and
// the thread that runs the lanes included.
void BM_ProgramArgon2id(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto key = seal_detail::argon2_hash_on_threads(threads, ARGON2_PARAMS, kPassword, SEAL_SALT);
    if (!key) state.SkipWithError("argon2 failed");
    benchmark::DoNotOptimize(key);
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

// Thread counts are compared by the best of several repetitions, each count's taken in turn:
// on a busy machine the other processes' load falls on any one run, and slows the runs that
// start threads most.
constexpr int kRepetitions = 5;

void register_thread_counts(const char* name, void (*fn)(benchmark::State&)) {
  auto* b = benchmark::RegisterBenchmark(name, fn);
  for (unsigned t : kThreadCounts) b->Arg(t);
  b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
  b->Repetitions(kRepetitions)->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

// The best wall time of each benchmark's repetitions, by name.
class BestRecorder : public RunRecorder {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double s =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [it, added] = best_.emplace(run.benchmark_name(), s);
      if (!added) it->second = std::min(it->second, s);
    }
    RunRecorder::ReportRuns(runs);
  }
  double best(const std::string& prefix) const {
    for (const auto& [name, value] : best_)
      if (name.rfind(prefix, 0) == 0) return value;
    return 0;
  }

 private:
  std::map<std::string, double> best_;
};

BENCHMARK(BM_EncryptWithPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecryptWithPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SealWithFixedKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRsa2048Keygen)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_GenerateKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_thread_counts("BM_RawArgon2id", BM_RawArgon2id);
  register_thread_counts("BM_ProgramArgon2id", BM_ProgramArgon2id);
  BestRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const auto at = [&](const char* name, unsigned threads) {
    return recorder.best(std::string(name) + "/threads:" + std::to_string(threads) + "/");
  };
  const double raw = at("BM_RawArgon2id", 1);
  if (raw > 0) {
    std::printf("Argon2id, %u lanes, best of %d, time / one-thread raw Argon2id:\n",
                ARGON2_PARAMS.lanes, kRepetitions);
    std::printf("%8s %10s %10s %10s %10s\n", "threads", "raw ms", "raw", "program ms", "program");
    for (unsigned t : kThreadCounts)
      std::printf("%8u %10.1f %10.3f %10.1f %10.3f\n", t, 1e3 * at("BM_RawArgon2id", t),
                  at("BM_RawArgon2id", t) / raw, 1e3 * at("BM_ProgramArgon2id", t),
                  at("BM_ProgramArgon2id", t) / raw);
    const double seal = recorder.seconds("BM_EncryptWithPassword");
    const double open = recorder.seconds("BM_DecryptWithPassword");
    std::printf("sealing uses %u thread(s); seal / raw: %.3f, open / raw: %.3f\n",
                seal_detail::argon2_threads(ARGON2_PARAMS), seal / raw, open / raw);
  }
  benchmark::Shutdown();
  return 0;
}
