#pragma once
// The asynchronous runtime: a pool of worker threads that runs detached tasks.

#include <functional>

namespace shell {

using Task = std::move_only_function<void()>;

// Starts `task` on a worker thread and returns at once; nothing waits for it. False when no
// worker thread can be had (a process limit): the task is then dropped unrun and does not
// count among the tasks that wait_for_tasks waits for.
[[nodiscard]] bool spawn_task(Task task);

// Returns once every task started so far has finished, queued ones included. The shell calls
// it before the process exits, so that no task is cut off half done.
void wait_for_tasks();

}  // namespace shell
