#include "tasks.hpp"

#include "error.hpp"

#include <exception>
#include <thread>

namespace corvane::desktop::tasks {

void spawn(std::function<void()> task) {
    std::thread([task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // The tray and the background never show an error; the desktop's output is
            // where a developer finds what ended the task.
            report_swallowed("A background task stopped", std::current_exception());
        }
    }).detach();
}

}  // namespace corvane::desktop::tasks
