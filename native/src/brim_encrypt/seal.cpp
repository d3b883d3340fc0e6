#include "brim_encrypt/seal.hpp"

#include <argon2.h>
#include <gcrypt.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <vector>

#include "brim_encrypt/block_pool.hpp"
#include "app/fatal.hpp"
#include "brim_encrypt/pem.hpp"

namespace brim_encrypt {
namespace {

constexpr std::string_view ENCRYPT_FAILED = "Unable to encrypt the data";
constexpr std::string_view DECRYPT_FAILED = "Unable to decrypt the data";

std::array<std::uint8_t, 32> build_seal_salt() {
  std::array<std::uint8_t, 32> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(SEAL_SALT[i]);
  return salt;
}

std::string gcrypt_text(gcry_error_t err) { return gcry_strerror(err); }

// The derivation's 16 MiB of working memory comes straight from the kernel and goes back
// after every call that succeeded. From the heap it would stay there, and what other
// threads allocate meanwhile can split it, so that the next call takes 16 MiB more.
int map_argon2_memory(std::uint8_t** memory, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

// The library hands the memory back from inside the call; it is unmapped only once the
// call has returned and shown that no lane of it can still be running.
struct ReleasedMemory {
  std::uint8_t* memory = nullptr;
  std::size_t size = 0;
};
thread_local ReleasedMemory released_memory;

void release_argon2_memory(std::uint8_t* memory, std::size_t size) {
  released_memory = {memory, size};
}

// Set on the threads that call the library; its lanes' threads are the others in its code.
thread_local bool calls_argon2 = false;

int run_argon2(argon2_context& ctx, argon2_type type) {
  released_memory = {};
  calls_argon2 = true;
  const int rc = argon2_ctx(&ctx, type);
  calls_argon2 = false;
  // A failed start of a lane's thread leaves the lanes started before it running on the
  // memory: it is kept mapped for the rest of the process.
  if (released_memory.memory && (rc == ARGON2_OK || ctx.threads == 1))
    ::munmap(released_memory.memory, released_memory.size);
  released_memory = {};
  return rc;
}

// Threads for the lanes, measured with the seal benchmark on 8 cores: the library starts a
// thread for each lane of each of the 32 slices and waits for them slice by slice, so 8
// threads gain little (0.5 to 0.85 of one thread's time), 2 take 0.7 to 0.95 of it, and 4
// take 0.4 to 0.5. Only on a machine loaded several times over did 8 come out ahead.
constexpr unsigned ARGON2_THREADS = 4;

// Set once a call failed to start a lane's thread while others ran: the process is at a
// limit, and every later derivation runs on its caller's thread.
std::atomic<bool> lane_threads_failed{false};

[[noreturn]] void park_forever() {
  for (;;) ::pause();
}

// When a lane's thread fails to start, the library frees the array from which the lanes of
// that slice read where they work, and a lane that was started but has not run yet reads a
// freed pointer and faults in the library's code. Such a fault stops that lane for good in
// place of ending the process; any other fault goes on to the handling that was there.
struct CodeRange {
  std::uintptr_t begin = 0, end = 0;
};
CodeRange argon2_code;
struct sigaction previous_segv;

void find_argon2_code() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) -> int {
        if (!info->dlpi_name || !std::string_view(info->dlpi_name).contains("libargon2"))
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
          argon2_code.begin = info->dlpi_addr + ph.p_vaddr;
          argon2_code.end = argon2_code.begin + ph.p_memsz;
          return 1;
        }
        return 0;
      },
      nullptr);
}

std::uintptr_t fault_address(void* context) {
  [[maybe_unused]] auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

void on_segv(int sig, siginfo_t* info, void* context) {
  const std::uintptr_t pc = fault_address(context);
  if (info->si_code > 0 && !calls_argon2 && pc >= argon2_code.begin && pc < argon2_code.end) {
    // The failed start is recorded as soon as the library has returned it.
    for (int i = 0; i < 1000 && !lane_threads_failed; ++i) {
      timespec pause_for{0, 1'000'000};
      ::nanosleep(&pause_for, nullptr);
    }
    if (lane_threads_failed) park_forever();
  }
  // A fault runs its instruction again, now under the previous handling; a sent signal is
  // sent again.
  ::sigaction(SIGSEGV, &previous_segv, nullptr);
  if (info->si_code <= 0) ::raise(sig);
}

void catch_faults_of_stranded_lanes() {
  static std::once_flag once;
  std::call_once(once, [] {
    find_argon2_code();
    if (argon2_code.begin == argon2_code.end) return;
    struct sigaction action {};
    action.sa_sigaction = on_segv;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &previous_segv);
  });
}

// One derivation on threads, shared by its caller and the thread that runs it.
struct LaneRun {
  argon2_context ctx{};
  argon2_type type{};
  std::string out;
  bool ran = false;
  int rc = ARGON2_OK;
  std::binary_semaphore done{0};
};

// Whether `n` threads can run at once now besides the caller's: each is started and held
// until all are. Where a process limit or the system's allows fewer, the derivation is not
// started on threads at all.
bool threads_available(unsigned n) {
  std::counting_semaphore<> go(0);
  std::vector<pthread_t> started;
  started.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    pthread_t t;
    if (::pthread_create(
            &t, nullptr,
            [](void* p) -> void* {
              static_cast<std::counting_semaphore<>*>(p)->acquire();
              return nullptr;
            },
            &go) != 0)
      break;
    started.push_back(t);
  }
  go.release(static_cast<std::ptrdiff_t>(started.size()));
  for (pthread_t t : started) ::pthread_join(t, nullptr);
  return started.size() == n;
}

constexpr std::size_t LEFT_STACK = 64 * 1024;

void* run_lanes(void* arg) {
  // Signals are kept off this thread, so that nothing but what it calls writes to its stack.
  // Faults are left unblocked: blocked, one ends the process whatever its handler. The
  // lanes' threads start with the same mask.
  sigset_t signals;
  sigfillset(&signals);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&signals, fault);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto* owner = static_cast<std::shared_ptr<LaneRun>*>(arg);
  const std::shared_ptr<LaneRun> job = std::move(*owner);
  delete owner;
  if (!threads_available(job->ctx.threads)) {
    job->done.release();
    return nullptr;
  }
  job->ran = true;
  job->rc = run_argon2(job->ctx, job->type);
  if (job->rc != ARGON2_THREAD_FAIL) {
    job->done.release();
    return nullptr;
  }
  // Lanes started before the failed one may still be running: they read the library's
  // state in the frame that the call just left on this stack, and write the memory. So
  // the space below is stepped over before anything else is called, and this thread never
  // returns; the job, its memory and its stack are kept for the rest of the process.
  void* left = alloca(LEFT_STACK);
  asm volatile("" : : "r"(left));
  lane_threads_failed = true;
  job->done.release();
  park_forever();
}

// Runs the derivation of `ctx` with its lanes on `ctx.threads` threads, from a thread of its
// own that can be left behind should a lane's thread fail to start. False when it did not
// run on threads (none could be had, or a lane's thread failed): the caller then computes
// it on its own thread, and the result is the same.
bool run_argon2_on_threads(argon2_context& ctx, argon2_type type, int& rc) {
  if (lane_threads_failed) return false;
  catch_faults_of_stranded_lanes();
  auto job = std::make_shared<LaneRun>();
  job->ctx = ctx;
  job->type = type;
  job->out.assign(ctx.outlen, '\0');
  job->ctx.out = reinterpret_cast<std::uint8_t*>(job->out.data());
  auto* owner = new std::shared_ptr<LaneRun>(job);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = ::pthread_create(&thread, &attr, run_lanes, owner);
  ::pthread_attr_destroy(&attr);
  if (started != 0) {
    delete owner;
    return false;
  }
  job->done.acquire();
  if (!job->ran || job->rc == ARGON2_THREAD_FAIL) return false;
  rc = job->rc;
  if (rc == ARGON2_OK) std::copy(job->out.begin(), job->out.end(), ctx.out);
  OPENSSL_cleanse(job->out.data(), job->out.size());
  return true;
}

}  // namespace

void init_crypto_libraries() {
  // Another library in the process (the web view) may already have started libgcrypt.
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    if (gcry_check_version("1.10.0") == nullptr)
      app::fatal_error("libgcrypt 1.10 or later is required", "src\\brim_encrypt\\mod");
    // Nothing here asks for secure memory; this keeps libgcrypt from warning about it.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

class Cipher {
 public:
  // Keys AES-256-GCM-SIV with 32 bytes; empty on a library failure.
  static std::expected<CipherHandle, CoreError> from_key(const void* key32) {
    init_crypto_libraries();
    gcry_cipher_hd_t hd = nullptr;
    gcry_error_t err = gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0);
    if (err == 0) {
      err = gcry_cipher_setkey(hd, key32, 32);
      if (err != 0) gcry_cipher_close(hd);
    }
    if (err != 0)
      return std::unexpected(CoreError::message("Unable to set up the cipher: " + gcrypt_text(err)));
    return CipherHandle(new Cipher(hd));
  }

  ~Cipher() { gcry_cipher_close(hd_); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  std::expected<std::string, CoreError> seal(std::string_view nonce, std::string_view data) {
    std::string out(data.size() + SEAL_TAG_SIZE, '\0');
    if (!start(nonce) ||
        gcry_cipher_final(hd_) != 0 ||  // the whole message goes in one call
        gcry_cipher_encrypt(hd_, out.data(), data.size(), data.data(), data.size()) != 0 ||
        gcry_cipher_gettag(hd_, out.data() + data.size(), SEAL_TAG_SIZE) != 0)
      return std::unexpected(CoreError::message(std::string(ENCRYPT_FAILED)));
    return out;
  }

  std::expected<std::string, CoreError> open(std::string_view nonce, std::string_view data) {
    if (data.size() < SEAL_TAG_SIZE)
      return std::unexpected(CoreError::message(std::string(DECRYPT_FAILED)));
    const std::size_t n = data.size() - SEAL_TAG_SIZE;
    std::string out(n, '\0');
    // GCM-SIV derives the keystream from the tag, so the tag is given first; the library
    // compares the recomputed tag in constant time. On a mismatch `out` is dropped.
    if (!start(nonce) ||
        gcry_cipher_set_decryption_tag(hd_, data.data() + n, SEAL_TAG_SIZE) != 0 ||
        gcry_cipher_final(hd_) != 0 ||
        gcry_cipher_decrypt(hd_, out.data(), n, data.data(), n) != 0 ||
        gcry_cipher_checktag(hd_, data.data() + n, SEAL_TAG_SIZE) != 0)
      return std::unexpected(CoreError::message(std::string(DECRYPT_FAILED)));
    return out;
  }

 private:
  explicit Cipher(gcry_cipher_hd_t hd) : hd_(hd) {}

  bool start(std::string_view nonce) {
    return gcry_cipher_reset(hd_) == 0 &&
           gcry_cipher_setiv(hd_, nonce.data(), nonce.size()) == 0 &&
           gcry_cipher_authenticate(hd_, "", 0) == 0;  // empty associated data
  }

  gcry_cipher_hd_t hd_;
};

void CipherDeleter::operator()(Cipher* c) const { delete c; }

namespace seal_detail {

unsigned argon2_threads(const Argon2Params& params) {
#if defined(__SANITIZE_ADDRESS__)
  // The library starts a thread for each lane of each slice, 256 a call. Over a long test
  // run their kernel thread ids wrap round, and LeakSanitizer, which finds live threads by
  // those ids, then misses some and reports their memory as leaked.
  (void)params;
  return 1;
#else
  return std::min({ARGON2_THREADS, params.lanes, block_pool_threads()});
#endif
}

std::expected<std::string, CoreError> argon2_hash(const Argon2Params& params,
                                                  std::string_view password,
                                                  std::string_view salt,
                                                  std::string_view secret,
                                                  std::string_view associated_data) {
  return argon2_hash_on_threads(argon2_threads(params), params, password, salt, secret,
                                associated_data);
}

std::expected<std::string, CoreError> argon2_hash_on_threads(unsigned threads,
                                                             const Argon2Params& params,
                                                             std::string_view password,
                                                             std::string_view salt,
                                                             std::string_view secret,
                                                             std::string_view associated_data) {
  // Argon2 encodes every input length in 32 bits.
  constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > limit || salt.size() > limit || secret.size() > limit ||
      associated_data.size() > limit)
    return std::unexpected(CoreError::argon2("an input is longer than 2^32 - 1 bytes"));

  std::string out(params.output_length, '\0');
  auto bytes = [](std::string_view s) {
    return s.empty() ? nullptr
                     : reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()));
  };
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = bytes(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = bytes(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = bytes(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = bytes(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.allocate_cbk = map_argon2_memory;
  ctx.free_cbk = release_argon2_memory;
  ctx.version = params.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // the inputs belong to the caller: not cleared here
  const auto type = static_cast<argon2_type>(params.variant_id);
  // The lanes of a slice are independent: computed side by side, the result is the same.
  ctx.threads = std::max(1u, std::min(threads, params.lanes));
  int rc = ARGON2_OK;
  if (ctx.threads == 1 || !run_argon2_on_threads(ctx, type, rc)) {
    ctx.threads = 1;
    rc = run_argon2(ctx, type);
  }
  if (rc != ARGON2_OK) return std::unexpected(CoreError::argon2(argon2_error_message(rc)));
  return out;
}

std::expected<std::string, CoreError> seal_with_key(std::string_view key32,
                                                    std::string_view nonce12,
                                                    std::string_view data) {
  if (key32.size() != 32 || nonce12.size() != 12)
    return std::unexpected(CoreError::message(std::string(ENCRYPT_FAILED)));
  auto cipher = Cipher::from_key(key32.data());
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return (*cipher)->seal(nonce12, data);
}

std::expected<std::string, CoreError> open_with_key(std::string_view key32,
                                                    std::string_view nonce12,
                                                    std::string_view data) {
  if (key32.size() != 32 || nonce12.size() != 12)
    return std::unexpected(CoreError::message(std::string(DECRYPT_FAILED)));
  auto cipher = Cipher::from_key(key32.data());
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return (*cipher)->open(nonce12, data);
}

}  // namespace seal_detail

std::expected<CipherHandle, CoreError> derive_cipher(std::string_view password,
                                                     const std::array<std::uint8_t, 32>& salt) {
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto key = seal_detail::argon2_hash(ARGON2_PARAMS, password, salt_bytes);
  if (!key) return std::unexpected(std::move(key.error()));
  auto cipher = Cipher::from_key(key->data());
  // The password-derived key must not outlive the keying: the cipher holds its own copy.
  secure_wipe(*key);
  return cipher;
}

std::expected<std::string, CoreError> encrypt_with_password(std::string_view password,
                                                            std::string_view data) {
  const auto salt = build_seal_salt();
  auto cipher = derive_cipher(password, salt);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return (*cipher)->seal(SEAL_NONCE, data);
}

std::expected<std::string, CoreError> decrypt_with_password(std::string_view password,
                                                            std::string_view data) {
  const auto salt = build_seal_salt();
  auto cipher = derive_cipher(password, salt);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return (*cipher)->open(SEAL_NONCE, data);
}

}  // namespace brim_encrypt
