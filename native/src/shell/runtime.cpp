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

// Created on first use and kept for the life of the process. Exclusive, so its threads
// live as long as the process: a shared pool stops idle threads as tasks end, and a
// thread still tearing down its crypto state while the process exits is a race for no gain.
// Such a pool starts its threads at once and is returned even when some could not be
// started (a process limit); one that got none would hold its tasks forever, so it is
// dropped and the next task tries again. A pool with fewer threads keeps what it got.
GThreadPool* pool() {
  static std::mutex mutex;
  static GThreadPool* p = nullptr;
  std::lock_guard lock(mutex);
  if (p) return p;
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 4;
  GError* error = nullptr;
  GThreadPool* made = g_thread_pool_new(run_one, nullptr, static_cast<gint>(n), TRUE, &error);
  if (error) g_error_free(error);
  const guint started = made ? g_thread_pool_get_num_threads(made) : 0;
  if (started == 0) {
    if (made) g_thread_pool_free(made, TRUE, FALSE);
    return nullptr;
  }
  // A push that finds no thread idle would otherwise try to start one more each time.
  g_thread_pool_set_max_threads(made, static_cast<gint>(started), nullptr);
  p = made;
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
  // With a thread in the pool the task is queued even when the push reports that no
  // further thread could be started.
  g_thread_pool_push(workers, new Task(std::move(task)), nullptr);
  return true;
}

void wait_for_tasks() {
  Pending& p = pending();
  std::unique_lock lock(p.mutex);
  p.none_left.wait(lock, [&] { return p.count == 0; });
}

}  // namespace shell
