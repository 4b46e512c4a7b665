#include "gate/runtime.hpp"

#include <algorithm>

namespace corvane::gate {

Runtime::Runtime(unsigned threads) {
    threads = std::max(threads, 1u);
    contexts_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<Context>());
        executors_.push_back(contexts_.back()->get_executor());
        // A context without connections yet must keep running for the ones to come.
        keep_running_.push_back(asio::make_work_guard(*contexts_.back()));
    }
}

Runtime::~Runtime() {
    stop();
    join();
    keep_running_.clear();
    executors_.clear();
    for (auto& context : contexts_) context->shut_down();
    contexts_.clear();
}

void Runtime::start() {
    for (auto& context : contexts_) threads_.emplace_back([&context = *context] { context.run(); });
}

void Runtime::stop() noexcept {
    for (auto& context : contexts_) context->stop();
}

void Runtime::join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

}  // namespace corvane::gate
