// The local engine as setup sees it: wait until it answers, and make sure it holds the
// gate's own account, whose password the gate later signs in with.
#pragma once

#include "error.hpp"
#include "secrets.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class EngineClient {
public:
    virtual ~EngineClient() = default;
    // True as soon as the engine answers its status request with JSON (any status); tries
    // every 500 ms until `limit` has passed, making at least one request.
    virtual bool wait_ready(std::chrono::milliseconds limit) = 0;
    // Creates the gate's account on an engine that has none (keeping its new password in
    // the secrets), or checks that the secrets hold the password of the existing one.
    virtual Status ensure_account(SecretStore& secrets) = 0;
};

// The engine on 127.0.0.1 over HTTP; every request is limited to 5 s in all.
class HttpEngineClient final : public EngineClient {
public:
    explicit HttpEngineClient(std::uint16_t port);

    bool wait_ready(std::chrono::milliseconds limit) override;
    Status ensure_account(SecretStore& secrets) override;

    // The status answer read as JSON.
    Result<nlohmann::json> auth_status() const;

    const std::string& base() const noexcept { return base_; }

private:
    std::string base_;
};

// Builds a client for an engine port; setup learns the port only while it runs.
using EngineFactory = std::unique_ptr<EngineClient> (*)(std::uint16_t port);

namespace engine {

std::unique_ptr<EngineClient> connect(std::uint16_t port);

// 32 characters of A-Z, a-z and 0-9: the top six bits of each 32-bit draw pick one, and
// the two values past the alphabet are drawn again.
std::string make_password(const std::function<std::uint32_t()>& draw);
// The same from the secure random source.
std::string make_password();

// Why the gate's engine account is not in place: the engine has an account but the
// secrets hold no password for it; it could not be reached, or its status answer was
// not JSON; it turned the new account down, or its password could not be kept.
Error unknown_account();
Error no_answer(std::string_view description);
Error refused(std::string_view reason);

}  // namespace engine
}  // namespace corvane
