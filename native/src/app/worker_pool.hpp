#pragma once
// The process's pools of worker threads are exclusive GLib pools, started through here.

#include <glib.h>

namespace app {

// An exclusive pool of `threads` threads running `work`, or as many of them as could be
// started. Such a pool starts its threads at once and is returned even when some could not
// be started (a process limit); one that got none would hold what is pushed to it forever,
// so null is returned then. A pool keeps the threads it got and tries for no more: with one
// thread in it, everything pushed is run.
GThreadPool* start_worker_pool(GFunc work, unsigned threads);

}  // namespace app
