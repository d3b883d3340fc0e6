#pragma once
// The process's one set of threads for RSA block work, shared by every running file
// operation, and the block loop that encryption and decryption both run on it. Reading and
// writing stay on the calling thread, in file order; the workers only compute, so the
// system calls of an operation come in the same order on every run.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include <openssl/evp.h>

#include "brim_encrypt/core_error.hpp"

namespace brim_encrypt {

// Worker threads of the pool: the cores this process may run on. With one, every batch is
// computed on the calling thread and no thread is started. Where a process limit allows
// fewer, the pool keeps those it got; with none, the batches are computed on the calling
// thread.
unsigned block_pool_threads();

// Batches that one operation keeps in flight when it has the pool to itself.
unsigned block_loop_batches_in_flight();

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// EVP_PKEY_encrypt or EVP_PKEY_decrypt.
using BlockOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*,
                               size_t);

struct BlockLoop {
  std::size_t unit_in = 0;   // bytes per operation read from the input (the last may be short)
  std::size_t unit_out = 0;  // room that one operation may need for its output
  std::size_t batch_units = 0;
  // Encryption's stream always ends with a short unit, an empty one when the input ends on
  // a unit boundary; decryption's ends wherever the input does.
  bool ends_with_short_unit = false;
  BlockOperation operation = nullptr;
  // A context for one lane, made on the calling thread. A lane is used by one thread at a
  // time, so each context is too.
  std::function<std::expected<PkeyCtx, CoreError>()> make_context;
};

struct BlockLoopEnd {
  std::size_t last_read = 0;          // bytes of the last read, which ended the input
  std::size_t operations = 0;         // over the whole input
  std::size_t last_output_length = 0; // output of the last operation
};

// Reads `in_fd` to its end a batch at a time, runs the operation on every unit and writes
// the outputs to `out_fd` in input order. A failure is that of the first failing unit in
// input order, as a loop on one thread would meet it: an RSA error (built on the thread that
// failed, whose error queue holds it), a read error, a write error (the key codec's form),
// or the stop request, checked before every read.
std::expected<BlockLoopEnd, CoreError> run_block_loop(int in_fd, int out_fd,
                                                      const BlockLoop& loop);

}  // namespace brim_encrypt
