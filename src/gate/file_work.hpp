// File work (gate.json, phones.json) runs on the gate's blocking pool, never on the
// runtime's threads.
#pragma once

#include "gate/gate_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace corvane::gate {

// Runs `work` on the blocking pool and resumes with what it answered, if anything.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> on_blocking(GateState& state, Work work) {
    co_return co_await asio::co_spawn(
        state.blocking.get_executor(), [&work]() -> asio::awaitable<std::invoke_result_t<Work&>> { co_return work(); },
        asio::use_awaitable);
}

}  // namespace corvane::gate
