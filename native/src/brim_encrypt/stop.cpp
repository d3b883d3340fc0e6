#include "brim_encrypt/stop.hpp"

#include <atomic>

namespace brim_encrypt {

namespace {
// A single flag for the whole process. Relaxed ordering is enough because the flag carries no
// other data with it.
std::atomic<bool> stop_flag{false};
}

void request_stop() { stop_flag.store(true, std::memory_order_relaxed); }

bool stop_requested() { return stop_flag.load(std::memory_order_relaxed); }

}  // namespace brim_encrypt
