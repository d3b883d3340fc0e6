#pragma once
// The asynchronous runtime: a pool of worker threads that runs detached tasks.

#include <functional>

namespace shell {

using Task = std::move_only_function<void()>;

// Starts `task` on a worker thread and returns at once; nothing waits for it.
void spawn_task(Task task);

}  // namespace shell
