// The cost of sealing and of key creation, each beside the raw library operation that
// dominates it, measured in the same run so that the ratios mean something. The derivation
// is compared with the library's own one-thread call on heap memory, as any caller of it
// would make it; its peak memory over repeated calls is measured apart, in a child.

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
#include "peak_growth.hpp"
#include "run_recorder.hpp"

namespace {

using namespace brim_encrypt;

// About the size of a private key's PEM text.
const std::string kData(1700, 'p');
constexpr std::string_view kPassword = "benchmark password";

// The library alone: its lanes one after another on this thread, its memory from the heap.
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

// The program's derivation: the same call, on memory mapped for it and unmapped after it.
bool program_argon2id() {
  return seal_detail::argon2_hash(ARGON2_PARAMS, kPassword, SEAL_SALT).has_value();
}

void BM_ProgramArgon2id(benchmark::State& state) {
  for (auto _ : state)
    if (!program_argon2id()) state.SkipWithError("argon2 failed");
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

// The two derivations are compared by the best of several repetitions, taken in random
// turn: on a busy machine the other processes' load falls on any one run.
constexpr int kRepetitions = 5;

void register_derivation(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(kRepetitions);
}

// Calls after a first one; together they are to raise the peak by less than one working area.
constexpr int kRepeatedCalls = 20;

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
  // Repetitions of the two derivations interleave; flags given on the command line win.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  // Before anything else runs here: the first call's growth is its working area, and the
  // calls after it are to add nothing.
  const long first_kib = peak_growth_in_child_kib([] {}, program_argon2id);
  const long repeated_kib = peak_growth_in_child_kib([] { (void)program_argon2id(); }, [] {
    for (int i = 0; i < kRepeatedCalls; ++i)
      if (!program_argon2id()) return false;
    return true;
  });
  register_derivation("BM_RawArgon2id", BM_RawArgon2id);
  register_derivation("BM_ProgramArgon2id", BM_ProgramArgon2id);
  BestRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const double raw = recorder.best("BM_RawArgon2id");
  const double program = recorder.best("BM_ProgramArgon2id");
  if (raw > 0 && program > 0)
    std::printf("Argon2id on one thread, best of %d: raw %.1f ms, program %.1f ms, "
                "program / raw %.3f\n",
                kRepetitions, 1e3 * raw, 1e3 * program, program / raw);
  const double seal = recorder.seconds("BM_EncryptWithPassword");
  const double open = recorder.seconds("BM_DecryptWithPassword");
  if (raw > 0 && seal > 0 && open > 0)
    std::printf("seal / raw: %.3f, open / raw: %.3f\n", seal / raw, open / raw);
  std::printf("peak memory growth: first call %ld KiB, %d calls after it %ld KiB (goal <= %u)\n",
              first_kib, kRepeatedCalls, repeated_kib, ARGON2_PARAMS.memory_kib);
  benchmark::Shutdown();
  return 0;
}
