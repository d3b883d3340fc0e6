#include "shell/runtime.hpp"

#include <glib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "app/worker_pool.hpp"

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

// Created on first use and kept for the life of the process. Exclusive, so its threads
// live as long as the process: a shared pool stops idle threads as tasks end, and a
// thread still tearing down its crypto state while the process exits is a race for no gain.
// When no thread can be had, the next task tries again.
GThreadPool* pool() {
  static std::mutex mutex;
  static GThreadPool* p = nullptr;
  std::lock_guard lock(mutex);
  if (!p) {
    unsigned n = std::thread::hardware_concurrency();
    p = app::start_worker_pool(run_one, n == 0 ? 4 : n);
  }
  return p;
}

}  // namespace

bool spawn_task(Task task) {
  GThreadPool* workers = pool();
  if (!workers) return false;
  {
    Pending& p = pending();
    std::lock_guard lock(p.mutex);
    ++p.count;
  }
  g_thread_pool_push(workers, new Task(std::move(task)), nullptr);
  return true;
}

void wait_for_tasks() {
  Pending& p = pending();
  std::unique_lock lock(p.mutex);
  p.none_left.wait(lock, [&] { return p.count == 0; });
}

}  // namespace shell
