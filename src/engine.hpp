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
#include <variant>

namespace corvane {

// Why the gate's engine account is not in place.
class EngineError {
public:
    // The engine has an account but the secrets hold no password for it.
    struct UnknownAccount {};
    // The engine could not be reached, or its status answer was not JSON.
    struct NoAnswer {
        std::string description;
    };
    // The engine turned the new account down, or its password could not be kept.
    struct Refused {
        std::string reason;
    };
    using Kind = std::variant<UnknownAccount, NoAnswer, Refused>;

    EngineError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: each kind is an EngineError

    const Kind& kind() const noexcept { return kind_; }
    // The sentence for the user.
    std::string text() const;

private:
    Kind kind_;
};

class EngineClient {
public:
    virtual ~EngineClient() = default;
    // True as soon as the engine answers its status request with JSON (any status); tries
    // every 500 ms until `limit` has passed, making at least one request.
    virtual bool wait_ready(std::chrono::milliseconds limit) = 0;
    // Creates the gate's account on an engine that has none (keeping its new password in
    // the secrets), or checks that the secrets hold the password of the existing one.
    virtual std::expected<void, EngineError> ensure_account(SecretStore& secrets) = 0;
};

// The engine on 127.0.0.1 over HTTP; every request is limited to 5 s in all.
class HttpEngineClient final : public EngineClient {
public:
    explicit HttpEngineClient(std::uint16_t port);

    bool wait_ready(std::chrono::milliseconds limit) override;
    std::expected<void, EngineError> ensure_account(SecretStore& secrets) override;

    // The status answer read as JSON.
    std::expected<nlohmann::json, EngineError> auth_status() const;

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

}  // namespace engine
}  // namespace corvane
