// The desktop's background work runs on threads of its own, never on the main thread: each
// task may wait on the gate, on systemctl or on the network.
#pragma once

#include <functional>

namespace corvane::desktop::tasks {

// Starts `task` on a detached thread. The process may end while it runs: a task keeps no
// state that must be cleaned up. An exception escaping the task ends only the task, and
// is told on standard error.
void spawn(std::function<void()> task);

}  // namespace corvane::desktop::tasks
