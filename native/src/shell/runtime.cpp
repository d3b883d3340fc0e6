#include "shell/runtime.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>
#include <thread>

namespace shell {

namespace {

void run_one(gpointer data, gpointer) {
  auto* task = static_cast<Task*>(data);
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task ended abnormally: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended abnormally\n");
  }
  delete task;
}

GThreadPool* pool() {
  // Created on first use and kept for the life of the process.
  static GThreadPool* p = [] {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 4;
    return g_thread_pool_new(run_one, nullptr, static_cast<gint>(n), FALSE, nullptr);
  }();
  return p;
}

}  // namespace

void spawn_task(Task task) {
  g_thread_pool_push(pool(), new Task(std::move(task)), nullptr);
}

}  // namespace shell
