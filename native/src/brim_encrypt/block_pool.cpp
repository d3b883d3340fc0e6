#include "brim_encrypt/block_pool.hpp"

#include <glib.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "app/worker_pool.hpp"
#include "brim_encrypt/file_io.hpp"
#include "brim_encrypt/stop.hpp"

namespace brim_encrypt {

namespace {

constexpr std::size_t NO_FAILURE = std::numeric_limits<std::size_t>::max();

struct LoopState {
  explicit LoopState(const BlockLoop& l) : loop(l) {}
  const BlockLoop& loop;
  // The earliest batch known to have failed: later batches give up, since their results
  // would never be written.
  std::atomic<std::size_t> first_failed{NO_FAILURE};
  // The loop is returning early: every batch still out gives up.
  std::atomic<bool> abandon{false};
};

// One batch: its buffers, the context of its lane, and its result. It belongs to one
// thread at a time: the calling thread while it is read and written, one worker while it
// is computed.
struct Slot {
  Slot(LoopState& s, PkeyCtx c)
      : state(s),
        in(s.loop.batch_units * s.loop.unit_in),
        out(s.loop.batch_units * s.loop.unit_out),
        ctx(std::move(c)) {}

  LoopState& state;
  std::vector<std::uint8_t> in, out;
  PkeyCtx ctx;
  std::size_t index = 0;
  std::size_t in_length = 0;
  bool last = false;
  std::size_t out_length = 0, operations = 0, last_output_length = 0;
  std::optional<CoreError> error;
  std::binary_semaphore done{0};
};

bool gives_up(const Slot& s) {
  return s.state.abandon.load(std::memory_order_relaxed) ||
         s.state.first_failed.load(std::memory_order_relaxed) < s.index;
}

void compute(Slot& s) {
  const BlockLoop& loop = s.state.loop;
  s.out_length = s.operations = s.last_output_length = 0;
  s.error.reset();
  const bool empty_tail = loop.ends_with_short_unit && s.last;
  for (std::size_t at = 0; at < s.in_length || (empty_tail && at == s.in_length);
       at += loop.unit_in) {
    if (gives_up(s)) return;
    const std::size_t n = std::min(loop.unit_in, s.in_length - at);
    std::size_t length = s.out.size() - s.out_length;
    if (loop.operation(s.ctx.get(), s.out.data() + s.out_length, &length, s.in.data() + at, n) <=
        0) {
      // OpenSSL's error queue is this thread's own: the error is read here or never.
      s.error = CoreError::rsa_from_openssl();
      std::size_t seen = s.state.first_failed.load();
      while (s.index < seen && !s.state.first_failed.compare_exchange_weak(seen, s.index)) {
      }
      return;
    }
    s.out_length += length;
    ++s.operations;
    s.last_output_length = length;
    if (loop.ends_with_short_unit && n < loop.unit_in) return;
  }
}

void compute_on_worker(gpointer data, gpointer) {
  auto* s = static_cast<Slot*>(data);
  compute(*s);
  s->done.release();
}

unsigned cores() {
  // The cores this process may run on (its affinity), so a pinned process gets no threads.
  // Asked of the kernel directly: the count of online cores would be read from a file,
  // inside the first operation.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

struct Pool {
  std::mutex mutex;
  GThreadPool* threads = nullptr;
  std::atomic<unsigned> workers{0};  // threads that were started
};

Pool& pool_state() {
  static Pool pool;
  return pool;
}

// Started on a first hand-off and kept for the life of the process. Without threads the
// batches are computed on the calling thread, and the next operation tries again.
GThreadPool* shared_pool() {
  Pool& pool = pool_state();
  std::lock_guard lock(pool.mutex);
  if (!pool.threads) {
    pool.threads = app::start_worker_pool(compute_on_worker, block_pool_threads());
    if (pool.threads) pool.workers = g_thread_pool_get_num_threads(pool.threads);
  }
  return pool.threads;
}

// Two batches for each lane, so that a worker finds the next one waiting while the calling
// thread, woken late on a busy machine, writes and reads. On one core there are no lanes:
// each batch is computed as soon as it is read.
unsigned in_flight_for(unsigned lanes) { return block_pool_threads() == 1 ? 1 : 2 * lanes; }

std::atomic<unsigned> operations_sharing{0};

// An operation's claim on the pool while it hands batches off: the threads are split
// evenly between the operations using them, at least one each, looked at anew for every
// batch so that a share grows again when others end.
class Share {
 public:
  Share() { ++operations_sharing; }
  ~Share() { --operations_sharing; }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  unsigned lanes() const {
    return std::max(1u, pool_state().workers.load() / operations_sharing.load());
  }
};

class Pipeline {
 public:
  Pipeline(int in_fd, int out_fd, const BlockLoop& loop)
      : in_fd_(in_fd), out_fd_(out_fd), state_(loop) {}

  // Batches still out refer to this loop's slots: they give up, and are waited for.
  ~Pipeline() {
    state_.abandon = true;
    for (Slot* s : in_flight_) s->done.acquire();
  }

  std::expected<BlockLoopEnd, CoreError> run() {
    std::optional<CoreError> read_error;
    bool ended = false;
    std::size_t next_index = 0;
    for (;;) {
      while (!ended && in_flight_.size() < limit()) {
        if (stop_requested()) return std::unexpected(CoreError::message(std::string(STOPPED_MESSAGE)));
        auto slot = free_slot();
        if (!slot) return std::unexpected(std::move(slot.error()));
        Slot& s = **slot;
        auto n = file_io::read_full(in_fd_, s.in.data(), s.in.size());
        if (!n) {
          // Batches before it may still fail, and a loop on one thread would meet that first.
          read_error = CoreError::io(n.error());
          free_.push_back(&s);
          ended = true;
          break;
        }
        s.index = next_index++;
        s.in_length = *n;
        s.last = *n < s.in.size();
        ended = s.last;
        in_flight_.push_back(&s);
        hand_off(s);
      }
      if (in_flight_.empty()) break;
      if (auto failed = finish_oldest()) return std::unexpected(std::move(*failed));
    }
    if (read_error) return std::unexpected(std::move(*read_error));
    return end_;
  }

 private:
  std::size_t limit() const {
    if (!share_) return block_loop_batches_in_flight();
    return in_flight_for(share_->lanes());
  }

  std::expected<Slot*, CoreError> free_slot() {
    if (!free_.empty()) {
      Slot* s = free_.back();
      free_.pop_back();
      return s;
    }
    auto ctx = state_.loop.make_context();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    slots_.push_back(std::make_unique<Slot>(state_, std::move(*ctx)));
    return slots_.back().get();
  }

  void hand_off(Slot& s) {
    // A file of one batch, and every batch on a single core or without threads, is computed
    // right here. The pool is asked for once per operation.
    if (!pool_asked_) {
      pool_asked_ = !(s.index == 0 && s.last);
      if (pool_asked_ && block_pool_threads() > 1) pool_ = shared_pool();
    }
    GThreadPool* pool = pool_;
    if (!pool) {
      compute(s);
      s.done.release();
      return;
    }
    if (!share_) share_.emplace();
    g_thread_pool_push(pool, &s, nullptr);
  }

  std::optional<CoreError> finish_oldest() {
    Slot* s = in_flight_.front();
    in_flight_.pop_front();
    s->done.acquire();
    free_.push_back(s);
    if (s->error) return std::move(s->error);
    if (auto w = file_io::write_all(out_fd_, s->out.data(), s->out_length); !w)
      return CoreError::key_codec_io(w.error());
    end_.last_read = s->in_length;
    end_.operations += s->operations;
    if (s->operations > 0) end_.last_output_length = s->last_output_length;
    return std::nullopt;
  }

  int in_fd_, out_fd_;
  LoopState state_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::deque<Slot*> in_flight_;  // in input order
  std::optional<Share> share_;
  bool pool_asked_ = false;
  GThreadPool* pool_ = nullptr;
  BlockLoopEnd end_;
};

}  // namespace

unsigned block_loop_batches_in_flight() { return in_flight_for(block_pool_threads()); }

unsigned block_pool_threads() {
  static const unsigned threads = cores();
  return threads;
}

std::expected<BlockLoopEnd, CoreError> run_block_loop(int in_fd, int out_fd,
                                                      const BlockLoop& loop) {
  Pipeline pipeline(in_fd, out_fd, loop);
  return pipeline.run();
}

}  // namespace brim_encrypt
