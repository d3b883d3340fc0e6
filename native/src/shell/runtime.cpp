#include "shell/runtime.hpp"

#include <glib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace shell {

namespace {

// The tasks started and not yet finished. Never destroyed: a worker may still be leaving
// run_one while the process exits.
struct Pending {
  std::mutex mutex;
  std::condition_variable none_left;
  std::size_t count = 0;
};

Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

void run_one(gpointer data, gpointer) {
  auto* task = static_cast<Task*>(data);
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task ended abnormally: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended abnormally\n");
  }
  // The task and what it holds are released before it counts as finished.
  delete task;
  Pending& p = pending();
  std::lock_guard lock(p.mutex);
  if (--p.count == 0) p.none_left.notify_all();
}

GThreadPool* pool() {
  // Created on first use and kept for the life of the process. Exclusive, so its threads
  // live as long as the process: a shared pool stops idle threads as tasks end, and a
  // thread still tearing down its crypto state while the process exits is a race for no gain.
  static GThreadPool* p = [] {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 4;
    return g_thread_pool_new(run_one, nullptr, static_cast<gint>(n), TRUE, nullptr);
  }();
  return p;
}

}  // namespace

void spawn_task(Task task) {
  {
    Pending& p = pending();
    std::lock_guard lock(p.mutex);
    ++p.count;
  }
  g_thread_pool_push(pool(), new Task(std::move(task)), nullptr);
}

void wait_for_tasks() {
  Pending& p = pending();
  std::unique_lock lock(p.mutex);
  p.none_left.wait(lock, [&] { return p.count == 0; });
}

}  // namespace shell
