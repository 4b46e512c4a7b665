/*
 * Talks to the account service over HTTP. Each call of HttpAccountClient builds a JSON body and
 * passes it to request(), which runs build_request, http::send and read_reply in that order.
 * read_reply turns the status and body into either the parsed value or one of the Error kinds
 * built here. answer() then runs a 2xx value through a reader such as read_sign_in, and nothing()
 * keeps only the success. The client holds only its base address and time limit, both fixed at
 * construction.
 */
#include "platform.hpp"

#include "bytes.hpp"
#include "process.hpp"

#include <cstdlib>

namespace corvane::platform {
namespace {

// ---------------------------------------------------------------------------------------
// Reading answer records. The descriptions follow one style: what was found, then what
// was expected, so that "Unexpected answer: ..." tells a developer what the service sent.

using json_util::invalid_type;
using json_util::invalid_value;

// Returns a pointer into `object`, so the result is only valid while that object lives unchanged;
// a missing name fails with the text "missing field `name`".
Result<const ordered_json*> member(const ordered_json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) return fail("missing field `" + std::string(name) + "`");
    return &*found;
}

// A member that is there but is not a string, such as the number 5 for "email", fails with
// invalid_type naming "a string".
Result<std::string> text_member(const ordered_json& object, const char* name) {
    const ordered_json* found = TRY(member(object, name));
    if (!found->is_string()) return fail(invalid_type(*found, "a string"));
    return found->get<std::string>();
}

// The JSON parser stores non-negative integers as unsigned, so an integer that reaches the second
// test is negative and is reported as a wrong value, while floats, strings and other kinds are a
// wrong type. With max UINT16_MAX, 70000 fails as an invalid value for "u16".
Result<std::uint64_t> read_unsigned(const ordered_json& value, std::uint64_t max, std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) return fail(invalid_value(value, name));
        return number;
    }
    if (value.is_number_integer()) return fail(invalid_value(value, name));
    return fail(invalid_type(value, name));
}

// Fields are read in the order id, email, handle, and the first failure is returned; the id
// accepts the whole u64 range.
Result<User> read_user(const ordered_json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct User"));
    const std::uint64_t id = TRY(read_unsigned(*TRY(member(value, "id")), UINT64_MAX, "u64"));
    std::string email = TRY(text_member(value, "email"));
    std::string handle = TRY(text_member(value, "handle"));
    return User{id, std::move(email), std::move(handle)};
}

// A transport or status error in `reply` passes through unchanged; only a reader's complaint is
// rewrapped. A 200 answer missing its token reads "Corvane answered with an error (200):
// Unexpected answer: missing field `token`".
template <class T>
Result<T> answer(Result<ordered_json> reply, Result<T> (*reader)(const ordered_json&)) {
    const ordered_json value = TRY(std::move(reply));
    auto record = reader(value);
    if (!record) return fail(status_error(200, "Unexpected answer: " + record.error().text()));
    return std::move(*record);
}

// For calls whose successful answer carries nothing needed: the value, even null, is discarded.
Status nothing(Result<ordered_json> reply) {
    TRY(std::move(reply));
    return {};
}

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    // Each step moves one byte and then past every continuation byte (10xxxxxx), so one step
    // covers a whole multi-byte character; "é!" with count 1 gives both bytes of é.
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

// Each of these builds an Error with a fixed sentence and its own kind, so callers can branch on
// the kind instead of the text.
Error invalid_code() { return Error("That code isn't right. Check it and try again.", ErrorKind::invalid_code); }

Error too_many_attempts() { return Error("Too many wrong codes. Ask for a new code.", ErrorKind::too_many_attempts); }

Error too_many_requests() {
    return Error("Too many requests. Wait a few minutes and try again.", ErrorKind::too_many_requests);
}

// The service's message is kept twice: inside the sentence and again as the detail.
Error address_failed(std::string message) {
    std::string sentence = "Couldn't create your address: " + message;
    return Error(std::move(sentence), ErrorKind::address_failed, std::move(message));
}

Error signed_out() { return Error("You're signed out. Sign in again.", ErrorKind::signed_out); }

// Status 500 with message "boom" gives the sentence "... error (500): boom" and keeps "boom" as
// the detail.
Error status_error(unsigned status, std::string message) {
    std::string sentence = "Corvane answered with an error (" + std::to_string(status) + "): " + message;
    return Error(std::move(sentence), ErrorKind::service_status, std::move(message));
}

// The sentence is the same for every cause; the cause lives only in the detail.
Error unreachable(std::string detail) {
    return Error("Can't reach Corvane. Check your internet connection.", ErrorKind::unreachable, std::move(detail));
}

std::string site_url(std::string_view base) {
    while (base.ends_with("/api")) base.remove_suffix(4);
    return std::string(base);
}

// Dots are removed from the unreserved set only when the whole id is "." or "..", so "a.b" passes
// unchanged while ".." has both dots percent-encoded.
std::string path_segment(std::string_view id) {
    // "." and ".." are plain characters but would name another path as a whole segment.
    const bool dots_only = id == "." || id == "..";
    return bytes::percent_encode(id, dots_only ? bytes::kUrlUnreserved.without(".") : bytes::kUrlUnreserved);
}

// The base and path are joined with one "/" and not checked further. A token that field_value_ok
// rejects is reported as unreachable rather than sent. Content-Type is added only with a body,
// which is written compact.
Result<http::Request> build_request(std::string_view base, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> token, const std::optional<json>& body,
                                    std::chrono::milliseconds timeout) {
    http::Request request;
    request.method = std::string(method);
    request.url = std::string(base) + "/" + std::string(path);
    request.timeout = timeout;
    request.headers.emplace_back("Accept", "application/json");
    if (token) {
        if (!ascii::field_value_ok(*token)) return fail(unreachable("the token can't stand in a header"));
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
    }
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json_util::dump_compact(*body);
    }
    return request;
}

// Invalid UTF-8 is replaced through lossy_utf8 before parsing, a later duplicate key overrides an
// earlier one, and a body that doesn't parse becomes null, so a 2xx with an empty body yields
// null.
Result<ordered_json> read_reply(unsigned status, std::string_view body) {
    const std::string text = json_util::is_valid_utf8(body) ? std::string(body) : process::lossy_utf8(body);
    ordered_json value = json_util::parse(text, json_util::Duplicates::last_wins).value_or(ordered_json());
    if (status >= 200 && status <= 299) return value;

    // A signed-out computer and a refusal to go on are told by the status alone.
    if (status == 401) return fail(signed_out());
    // The account service answers every error with a JSON object. Anything else came from
    // something in front of it: a proxy or gateway whose service is down (a 502 with its
    // HTML page, a 503 or 504 with nothing), a captive portal. Its body means nothing to
    // the person, and what is true is that the service can't be reached for now.
    if (!value.is_object() && status != 429) {
        return fail(unreachable("answered " + std::to_string(status) +
                                " by something other than the account service: " + first_characters(text, 200)));
    }

    // Past the check above, a body that isn't an object can only come with a 429. For it, or for
    // an object without a string "message", the first 200 characters of the raw text stand in.
    std::string message;
    if (value.is_object() && value.contains("message") && value["message"].is_string()) {
        message = value["message"].get<std::string>();
    } else {
        message = first_characters(text, 200);
    }
    std::optional<std::string> code;
    if (value.is_object() && value.contains("error") && value["error"].is_string())
        code = value["error"].get<std::string>();

    // A 422 becomes invalid_code only when "error" says so; other 422s fall through to
    // status_error. Every 429 is a rate error, too_many_attempts only on its code. Every 502 that
    // reaches this point carried a JSON object and is read as address_failed.
    switch (status) {
        case 422:
            if (code == "invalid_code") return fail(invalid_code());
            break;
        case 429:
            if (code == "too_many_attempts") return fail(too_many_attempts());
            return fail(too_many_requests());
        case 502: return fail(address_failed(std::move(message)));
        default: break;
    }
    return fail(status_error(status, std::move(message)));
}

// The nested user goes through read_user, so its failures name the user's fields.
Result<SignIn> read_sign_in(const ordered_json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct SignIn"));
    std::string token = TRY(text_member(value, "token"));
    std::string device_id = TRY(text_member(value, "device_id"));
    User user = TRY(read_user(*TRY(member(value, "user"))));
    return SignIn{std::move(token), std::move(device_id), std::move(user)};
}

Result<Registration> read_registration(const ordered_json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct Registration"));
    std::string id = TRY(text_member(value, "id"));
    std::string hostname = TRY(text_member(value, "hostname"));
    std::string tunnel_token = TRY(text_member(value, "tunnel_token"));
    return Registration{std::move(id), std::move(hostname), std::move(tunnel_token)};
}

// "status" absent or null both give none; any other value must be an unsigned number up to 65535,
// so the cast below cannot narrow.
Result<Probe> read_probe(const ordered_json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct Probe"));
    const ordered_json* reachable = TRY(member(value, "reachable"));
    if (!reachable->is_boolean()) return fail(invalid_type(*reachable, "a boolean"));
    Probe probe{reachable->get<bool>(), std::nullopt};
    if (auto status = value.find("status"); status != value.end() && !status->is_null()) {
        probe.status = static_cast<std::uint16_t>(TRY(read_unsigned(*status, UINT16_MAX, "u16")));
    }
    return probe;
}

// No answer at all from http::send becomes unreachable with the transport's text as the detail;
// any answer, whatever its status, goes on to read_reply.
Result<ordered_json> request(const HttpAccountClient& client, std::string_view method, std::string_view path,
                             std::optional<std::string_view> token, const std::optional<json>& body) {
    const http::Request built = TRY(build_request(client.base(), method, path, token, body, client.timeout()));
    auto response = http::send(built);
    if (!response) return fail(unreachable(response.error().text()));
    return read_reply(response->status, response->body);
}

HttpAccountClient::HttpAccountClient(std::string_view base, std::chrono::milliseconds timeout) : timeout_(timeout) {
    while (base.ends_with('/')) base.remove_suffix(1);
    base_ = std::string(base);
}

// Sent without a token; the email is the only member.
Status HttpAccountClient::send_code(std::string_view email) {
    return nothing(request(*this, "POST", "auth/code", std::nullopt, json{{"email", email}}));
}

// The device is always described as a computer on linux, under the given name.
Result<SignIn> HttpAccountClient::verify(std::string_view email, std::string_view code,
                                         std::string_view computer_name) {
    const json body = {
        {"email", email},
        {"code", code},
        {"device", {{"kind", "computer"}, {"name", computer_name}, {"platform", "linux"}}},
    };
    return answer(request(*this, "POST", "auth/verify", std::nullopt, body), &read_sign_in);
}

Result<Registration> HttpAccountClient::register_computer(std::string_view token, const RegisterBody& body) {
    // screen_port starts as null and is replaced only when set, so the key is always present.
    json payload = {
        {"name", body.name},         {"os", body.os},          {"arch", body.arch},
        {"app_port", body.app_port}, {"screen_port", nullptr},
    };
    if (body.screen_port) payload["screen_port"] = *body.screen_port;
    return answer(request(*this, "POST", "computers", token, payload), &read_registration);
}

Status HttpAccountClient::update_ports(std::string_view token, std::string_view computer_id, std::uint16_t app_port,
                                       std::optional<std::uint16_t> screen_port) {
    // Same null rule as registration; the computer id is encoded so it stays a single path
    // segment.
    json payload = {{"app_port", app_port}, {"screen_port", nullptr}};
    if (screen_port) payload["screen_port"] = *screen_port;
    return nothing(request(*this, "PATCH", "computers/" + path_segment(computer_id), token, payload));
}

Result<Probe> HttpAccountClient::probe(std::string_view token, std::string_view computer_id) {
    return answer(request(*this, "GET", "computers/" + path_segment(computer_id) + "/probe", token, std::nullopt),
                  &read_probe);
}

Status HttpAccountClient::heartbeat(std::string_view token, std::string_view computer_id, const TextMap& versions,
                                    const TextMap& health) {
    // Both objects are sent even when the maps are empty, as {}.
    json payload = {{"versions", json::object()}, {"health", json::object()}};
    for (const auto& [name, version] : versions) payload["versions"][name] = version;
    for (const auto& [name, value] : health) payload["health"][name] = value;
    return nothing(request(*this, "POST", "computers/" + path_segment(computer_id) + "/heartbeat", token, payload));
}

// Deletions carry a token but no body.
Status HttpAccountClient::delete_computer(std::string_view token, std::string_view computer_id) {
    return nothing(request(*this, "DELETE", "computers/" + path_segment(computer_id), token, std::nullopt));
}

Status HttpAccountClient::delete_device(std::string_view token, std::string_view device_id) {
    return nothing(request(*this, "DELETE", "devices/" + path_segment(device_id), token, std::nullopt));
}

// A value that isn't valid UTF-8 falls back to the built-in address; a valid one is taken without
// further checks, apart from the constructor's slash stripping.
HttpAccountClient client_from_env() {
    const char* configured = std::getenv("CORVANE_API");
    if (configured != nullptr && json_util::is_valid_utf8(configured)) return HttpAccountClient(configured);
    return HttpAccountClient(kDefaultBaseAddress);
}

}  // namespace corvane::platform
