#include "app/worker_pool.hpp"

namespace app {

GThreadPool* start_worker_pool(GFunc work, unsigned threads) {
  GError* error = nullptr;
  GThreadPool* pool = g_thread_pool_new(work, nullptr, static_cast<gint>(threads), TRUE, &error);
  if (error) g_error_free(error);
  const guint started = pool ? g_thread_pool_get_num_threads(pool) : 0;
  if (started == 0) {
    if (pool) g_thread_pool_free(pool, TRUE, FALSE);
    return nullptr;
  }
  // Else a push that finds no thread idle would try to start one more every time.
  g_thread_pool_set_max_threads(pool, static_cast<gint>(started), nullptr);
  return pool;
}

}  // namespace app
