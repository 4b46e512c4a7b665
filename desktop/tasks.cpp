#include "tasks.hpp"

#include <thread>

namespace corvane::desktop::background {

void spawn(std::function<void()> task) {
    std::thread([task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // Nothing to tell: the tray and the background never show an error.
        }
    }).detach();
}

}  // namespace corvane::desktop::background
