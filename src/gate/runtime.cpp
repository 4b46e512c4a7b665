#include "gate/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace corvane::gate {

Runtime::Runtime(unsigned threads) {
    threads = std::max(threads, 1u);
    contexts_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<Context>());
        // A context opens its poller's descriptors with its first socket or timer: doing
        // it now keeps the gate's descriptor count steady from start-up on, and keeps a
        // shortage of descriptors later from failing the hand-over of a connection.
        asio::steady_timer{*contexts_.back()};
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
