// The gate's own sign-in to the engine: one token for the whole gate, fetched on demand.
#pragma once

#include "gate/server/http.hpp"

#include <optional>
#include <string>

namespace corvane::gate {

class EngineSession {
public:
    // `base` is "http://127.0.0.1:<port>"; trailing slashes are dropped. No sign-in yet.
    EngineSession(asio::any_io_executor executor, std::string base, std::string password);
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // The token in use, signing in when none is held (one sign-in at a time; concurrent
    // callers wait for it). The error is the sentence for the 502 answer.
    asio::awaitable<Result<std::string>> token();
    // The token in use when one is held, taken without a wait: `token` is for when not.
    std::optional<std::string> held();
    // Drops the held token only when it is still `used`.
    void invalidate(const std::string& used);
    void replace(std::string fresh);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::gate
