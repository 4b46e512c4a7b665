#include "engine.hpp"

#include "bytes.hpp"
#include "http_client.hpp"
#include "process.hpp"

#include <thread>

namespace corvane {

namespace {

constexpr std::chrono::milliseconds kRequestLimit{5000};
constexpr std::chrono::milliseconds kRetryPause{500};
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

http::Request engine_request(const std::string& base, std::string method, std::string_view path) {
    http::Request request;
    request.method = std::move(method);
    request.url = base + std::string(path);
    request.timeout = kRequestLimit;
    request.max_redirects = 0;
    return request;
}

std::string account_body(std::string_view password) {
    nlohmann::ordered_json body;
    body["password"] = password;
    body["username"] = "corvane";
    return body.dump();
}

}  // namespace

HttpEngineClient::HttpEngineClient(std::uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

Result<nlohmann::json> HttpEngineClient::auth_status() const {
    auto answer = http::send(engine_request(base_, "GET", "/api/auth/status"));
    // A transport failure and, below, a body that is not JSON both become no_answer; the HTTP
    // status is not looked at.
    if (!answer) return fail(engine::no_answer(answer.error().text()));
    try {
        return nlohmann::json::parse(answer->body);
    } catch (const nlohmann::json::exception& error) {
        return fail(engine::no_answer(error.what()));
    }
}

// The deadline is checked only after a failed try, so a zero limit still makes one request, and
// the last try may end up to one pause plus one request limit past it.
bool HttpEngineClient::wait_ready(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auth_status()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kRetryPause);
    }
}

Status HttpEngineClient::ensure_account(SecretStore& secrets) {
    const nlohmann::json status = TRY(auth_status());
    // A missing, non-object or non-boolean needsSetup counts as an engine that already has an
    // account.
    const bool needs_setup = status.is_object() && status.contains("needsSetup") &&
                             status.at("needsSetup").is_boolean() && status.at("needsSetup").get<bool>();
    if (!needs_setup) {
        // The stored password is not tried: signing in is the gate's business, and a
        // wrong one shows there.
        if (secrets.get("engine-password")) return {};
        return fail(engine::unknown_account());
    }

    const std::string password = engine::make_password();
    auto request = engine_request(base_, "POST", "/api/auth/register");
    request.headers.emplace_back("content-type", "application/json");
    request.body = account_body(password);
    auto answer = http::send(request);
    if (!answer) return fail(engine::no_answer(answer.error().text()));
    if (answer->status < 200 || answer->status > 299) {
        return fail(engine::refused(process::lossy_utf8(answer->body)));
    }
    // Kept only after the engine accepted it; if keeping fails, the account exists without its
    // password, and a later call answers unknown_account.
    if (auto stored = secrets.set("engine-password", password); !stored) {
        return fail(engine::refused(stored.error().text()));
    }
    return {};
}

namespace engine {

std::unique_ptr<EngineClient> connect(std::uint16_t port) { return std::make_unique<HttpEngineClient>(port); }

Error unknown_account() {
    return Error("This computer's engine already has an account Corvane doesn't know. Use \"Start over\" to reset it.");
}

Error no_answer(std::string_view description) { return Error("The engine didn't answer: " + std::string(description)); }

Error refused(std::string_view reason) { return Error("The engine refused the new account: " + std::string(reason)); }

std::string make_password(const std::function<std::uint32_t()>& draw) {
    std::string password;
    password.reserve(32);
    while (password.size() < 32) {
        // The top six bits give 0 to 63; 62 and 63 fall past the alphabet and are drawn again,
        // while for example 0x04000000 >> 26 is 1, giving 'B'.
        const std::uint32_t pick = draw() >> 26;
        if (pick < kAlphabet.size()) password += kAlphabet[pick];
    }
    return password;
}

std::string make_password() {
    return make_password([] { return bytes::random_u32(); });
}

}  // namespace engine
}  // namespace corvane
