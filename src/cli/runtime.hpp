// Runs one terminal verb to its end on a runtime of its own, driven by the calling thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace corvane::cli {

namespace detail {

// A runtime that cannot be built means a broken installation, not a bad input.
inline boost::asio::io_context& make_runtime(std::optional<boost::asio::io_context>& runtime) {
    try {
        runtime.emplace(1);
    } catch (const std::exception&) {
        std::fputs("runtime\n", stderr);
        std::abort();
    }
    return *runtime;
}

}  // namespace detail

// Builds a single-threaded runtime, runs the task on it until it completes and answers
// its result. The verb's timers and tasks end with the runtime.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
    std::optional<boost::asio::io_context> runtime;
    auto& context = detail::make_runtime(runtime);
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr failure, T value) {
        error = failure;
        if (!failure) result.emplace(std::move(value));
    });
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void block_on(boost::asio::awaitable<void> task) {
    std::optional<boost::asio::io_context> runtime;
    auto& context = detail::make_runtime(runtime);
    std::exception_ptr error;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr failure) { error = failure; });
    context.run();
    if (error) std::rethrow_exception(error);
}

}  // namespace corvane::cli
