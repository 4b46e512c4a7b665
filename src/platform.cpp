#include "platform.hpp"

#include "bytes.hpp"
#include "process.hpp"

#include <cstdlib>

namespace corvane::platform {
namespace {

// ---------------------------------------------------------------------------------------
// Reading answer records. The descriptions follow one style: what was found, then what
// was expected, so that "Unexpected answer: ..." tells a developer what the service sent.

using Problem = std::unexpected<std::string>;

using json_util::invalid_type;
using json_util::invalid_value;

std::expected<const ordered_json*, std::string> member(const ordered_json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) return Problem("missing field `" + std::string(name) + "`");
    return &*found;
}

std::expected<std::string, std::string> text_member(const ordered_json& object, const char* name) {
    auto found = member(object, name);
    if (!found) return Problem(found.error());
    if (!(*found)->is_string()) return Problem(invalid_type(**found, "a string"));
    return (*found)->get<std::string>();
}

std::expected<std::uint64_t, std::string> read_unsigned(const ordered_json& value, std::uint64_t max, std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) return Problem(invalid_value(value, name));
        return number;
    }
    if (value.is_number_integer()) return Problem(invalid_value(value, name));
    return Problem(invalid_type(value, name));
}

std::expected<User, std::string> read_user(const ordered_json& value) {
    if (!value.is_object()) return Problem(invalid_type(value, "struct User"));
    auto id_value = member(value, "id");
    if (!id_value) return Problem(id_value.error());
    auto id = read_unsigned(**id_value, UINT64_MAX, "u64");
    if (!id) return Problem(id.error());
    auto email = text_member(value, "email");
    if (!email) return Problem(email.error());
    auto handle = text_member(value, "handle");
    if (!handle) return Problem(handle.error());
    return User{*id, std::move(*email), std::move(*handle)};
}

template <class T>
AccountResult<T> answer(const AccountResult<ordered_json>& reply, std::expected<T, std::string> (*reader)(const ordered_json&)) {
    if (!reply) return std::unexpected(reply.error());
    auto record = reader(*reply);
    if (!record) return std::unexpected(AccountError::status_error(200, "Unexpected answer: " + record.error()));
    return std::move(*record);
}

AccountStatus nothing(const AccountResult<ordered_json>& reply) {
    if (!reply) return std::unexpected(reply.error());
    return {};
}

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

std::string error_text(const AccountError& error) {
    using Kind = AccountError::Kind;
    switch (error.kind) {
    case Kind::InvalidCode: return "That code isn't right. Check it and try again.";
    case Kind::TooManyAttempts: return "Too many wrong codes. Ask for a new code.";
    case Kind::TooManyRequests: return "Too many requests. Wait a few minutes and try again.";
    case Kind::AddressFailed: return "Couldn't create your address: " + error.message;
    case Kind::SignedOut: return "You're signed out. Sign in again.";
    case Kind::Status: return "Corvane answered with an error (" + std::to_string(error.status) + "): " + error.message;
    case Kind::Unreachable: return "Can't reach Corvane. Check your internet connection.";
    }
    return "Can't reach Corvane. Check your internet connection.";
}

std::string site_url(std::string_view base) {
    while (base.ends_with("/api")) base.remove_suffix(4);
    return std::string(base);
}

std::string path_segment(std::string_view id) {
    // "." and ".." are plain characters but would name another path as a whole segment.
    const bool dots_only = id == "." || id == "..";
    return bytes::percent_encode(id, dots_only ? bytes::url_unreserved.without(".") : bytes::url_unreserved);
}

AccountResult<http::Request> build_request(std::string_view base, std::string_view method, std::string_view path,
                                           std::optional<std::string_view> token, const std::optional<json>& body,
                                           std::chrono::milliseconds timeout) {
    http::Request request;
    request.method = std::string(method);
    request.url = std::string(base) + "/" + std::string(path);
    request.timeout = timeout;
    request.headers.emplace_back("Accept", "application/json");
    if (token) {
        if (!ascii::field_value_ok(*token)) return std::unexpected(AccountError::unreachable("the token can't stand in a header"));
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
    }
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json_util::dump_compact(*body);
    }
    return request;
}

AccountResult<ordered_json> read_reply(unsigned status, std::string_view body) {
    const std::string text = json_util::is_valid_utf8(body) ? std::string(body) : process::lossy_utf8(body);
    ordered_json value = json_util::parse(text, json_util::Duplicates::last_wins).value_or(ordered_json());
    if (status >= 200 && status <= 299) return value;

    std::string message;
    if (value.is_object() && value.contains("message") && value["message"].is_string()) {
        message = value["message"].get<std::string>();
    } else {
        message = first_characters(text, 200);
    }
    std::optional<std::string> code;
    if (value.is_object() && value.contains("error") && value["error"].is_string()) code = value["error"].get<std::string>();

    switch (status) {
    case 401: return std::unexpected(AccountError::signed_out());
    case 422:
        if (code == "invalid_code") return std::unexpected(AccountError::invalid_code());
        break;
    case 429:
        if (code == "too_many_attempts") return std::unexpected(AccountError::too_many_attempts());
        return std::unexpected(AccountError::too_many_requests());
    case 502: return std::unexpected(AccountError::address_failed(std::move(message)));
    default: break;
    }
    return std::unexpected(AccountError::status_error(status, std::move(message)));
}

std::expected<SignIn, std::string> read_sign_in(const ordered_json& value) {
    if (!value.is_object()) return Problem(invalid_type(value, "struct SignIn"));
    auto token = text_member(value, "token");
    if (!token) return Problem(token.error());
    auto device_id = text_member(value, "device_id");
    if (!device_id) return Problem(device_id.error());
    auto user_value = member(value, "user");
    if (!user_value) return Problem(user_value.error());
    auto user = read_user(**user_value);
    if (!user) return Problem(user.error());
    return SignIn{std::move(*token), std::move(*device_id), std::move(*user)};
}

std::expected<Registration, std::string> read_registration(const ordered_json& value) {
    if (!value.is_object()) return Problem(invalid_type(value, "struct Registration"));
    auto id = text_member(value, "id");
    if (!id) return Problem(id.error());
    auto hostname = text_member(value, "hostname");
    if (!hostname) return Problem(hostname.error());
    auto tunnel_token = text_member(value, "tunnel_token");
    if (!tunnel_token) return Problem(tunnel_token.error());
    return Registration{std::move(*id), std::move(*hostname), std::move(*tunnel_token)};
}

std::expected<Probe, std::string> read_probe(const ordered_json& value) {
    if (!value.is_object()) return Problem(invalid_type(value, "struct Probe"));
    auto reachable = member(value, "reachable");
    if (!reachable) return Problem(reachable.error());
    if (!(*reachable)->is_boolean()) return Problem(invalid_type(**reachable, "a boolean"));
    Probe probe{(*reachable)->get<bool>(), std::nullopt};
    if (auto status = value.find("status"); status != value.end() && !status->is_null()) {
        auto number = read_unsigned(*status, UINT16_MAX, "u16");
        if (!number) return Problem(number.error());
        probe.status = static_cast<std::uint16_t>(*number);
    }
    return probe;
}

AccountResult<ordered_json> request(const HttpAccountClient& client, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> token, const std::optional<json>& body) {
    auto built = build_request(client.base(), method, path, token, body, client.timeout());
    if (!built) return std::unexpected(built.error());
    auto response = http::send(*built);
    if (!response) return std::unexpected(AccountError::unreachable(response.error().message));
    return read_reply(response->status, response->body);
}

HttpAccountClient::HttpAccountClient(std::string_view base, std::chrono::milliseconds timeout) : timeout_(timeout) {
    while (base.ends_with('/')) base.remove_suffix(1);
    base_ = std::string(base);
}

AccountStatus HttpAccountClient::send_code(std::string_view email) {
    return nothing(request(*this, "POST", "auth/code", std::nullopt, json{{"email", email}}));
}

AccountResult<SignIn> HttpAccountClient::verify(std::string_view email, std::string_view code, std::string_view computer_name) {
    const json body = {
        {"email", email},
        {"code", code},
        {"device", {{"kind", "computer"}, {"name", computer_name}, {"platform", "linux"}}},
    };
    return answer(request(*this, "POST", "auth/verify", std::nullopt, body), &read_sign_in);
}

AccountResult<Registration> HttpAccountClient::register_computer(std::string_view token, const RegisterBody& body) {
    json payload = {
        {"name", body.name},
        {"os", body.os},
        {"arch", body.arch},
        {"app_port", body.app_port},
        {"screen_port", nullptr},
    };
    if (body.screen_port) payload["screen_port"] = *body.screen_port;
    return answer(request(*this, "POST", "computers", token, payload), &read_registration);
}

AccountStatus HttpAccountClient::update_ports(std::string_view token, std::string_view computer_id, std::uint16_t app_port,
                                              std::optional<std::uint16_t> screen_port) {
    json payload = {{"app_port", app_port}, {"screen_port", nullptr}};
    if (screen_port) payload["screen_port"] = *screen_port;
    return nothing(request(*this, "PATCH", "computers/" + path_segment(computer_id), token, payload));
}

AccountResult<Probe> HttpAccountClient::probe(std::string_view token, std::string_view computer_id) {
    return answer(request(*this, "GET", "computers/" + path_segment(computer_id) + "/probe", token, std::nullopt), &read_probe);
}

AccountStatus HttpAccountClient::heartbeat(std::string_view token, std::string_view computer_id, const TextMap& versions,
                                           const TextMap& health) {
    json payload = {{"versions", json::object()}, {"health", json::object()}};
    for (const auto& [name, version] : versions) payload["versions"][name] = version;
    for (const auto& [name, value] : health) payload["health"][name] = value;
    return nothing(request(*this, "POST", "computers/" + path_segment(computer_id) + "/heartbeat", token, payload));
}

AccountStatus HttpAccountClient::delete_computer(std::string_view token, std::string_view computer_id) {
    return nothing(request(*this, "DELETE", "computers/" + path_segment(computer_id), token, std::nullopt));
}

AccountStatus HttpAccountClient::delete_device(std::string_view token, std::string_view device_id) {
    return nothing(request(*this, "DELETE", "devices/" + path_segment(device_id), token, std::nullopt));
}

HttpAccountClient client_from_env() {
    const char* configured = std::getenv("CORVANE_API");
    if (configured != nullptr && json_util::is_valid_utf8(configured)) return HttpAccountClient(configured);
    return HttpAccountClient(default_base_address);
}

}  // namespace corvane::platform
