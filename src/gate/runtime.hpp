// The gate's threads: one I/O context per thread, each connection living on one of them,
// so that no scheduler lock is shared by every thread and a connection's work never
// crosses threads.
#pragma once

#include "gate/server/http.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace corvane::gate {

class Runtime {
public:
    explicit Runtime(unsigned threads);
    // Stops and joins; then tears every context down before any is freed, since a task
    // on one context may hold sockets of another (engine connections kept for reuse).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The context whose executor runs what the whole gate shares (GateState::executor).
    asio::io_context& first() noexcept { return *contexts_.front(); }
    // One executor per context, for spreading connections.
    std::span<const asio::any_io_executor> executors() const noexcept { return executors_; }

    // Runs every context on a thread of its own until stop.
    void start();
    // From any thread, a context's own included.
    void stop() noexcept;
    // Waits for every thread to end (after stop).
    void join();

private:
    // io_context's tear-down steps are protected: this lets the runtime call them in
    // the order described above. A context's sockets are used from its own thread only
    // (an exchange never leaves its thread, tunnels run on the phone's context and
    // bridges on a strand of it), so their reactor takes no lock per operation; handing
    // work over between contexts stays locked.
    class Context : public asio::io_context {
    public:
        Context() : asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}
        void shut_down() { shutdown(); }
    };

    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<asio::any_io_executor> executors_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> threads_;
};

}  // namespace corvane::gate
