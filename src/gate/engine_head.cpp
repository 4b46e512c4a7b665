// The head of a request as it goes to the engine.
#include "gate/engine_head.hpp"

#include "bytes.hpp"
#include "endpoints.hpp"
#include "gate/phones.hpp"
#include "gate/server/wire.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace corvane::gate {

namespace {

using ascii::iequals;
using namespace std::string_view_literals;

// Checks the target after it has been rebuilt (base path plus rewritten phone target): it must
// start with "/" and hold no control or space byte. A phone target of "*" under an empty base path
// stays "*" and is refused here.
bool valid_target(std::string_view target) noexcept {
    if (target.empty() || target.front() != '/') return false;
    return std::ranges::none_of(target, ascii::is_control_or_space);
}

// The fields a phone's request loses on its way to the engine: the phone's key, the
// fields of one hop (those the connection header names among them), and the framing and
// expectation that the gate settles itself for the hop to the engine.
class DroppedFields {
public:
    // Splits every connection field value on commas into trimmed items; "upgrade", "close" and
    // "keep-alive" are connection options rather than field names, so they are not recorded.
    // "Connection: close, X-Trace" leaves named_ holding just "X-Trace".
    DroppedFields(const bhttp::request_header<>& head, bool upgrade) : upgrade_(upgrade) {
        for (auto it = head.find(bhttp::field::connection); it != head.end() && it->name() == bhttp::field::connection;
             ++it) {
            std::string_view list = it->value();
            for (;;) {
                const auto comma = list.find(',');
                const std::string_view item = ascii::trim_blanks(list.substr(0, comma));
                if (!item.empty() && !iequals(item, "upgrade") && !iequals(item, "close") &&
                    !iequals(item, "keep-alive")) {
                    named_.push_back(item);
                }
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
    }

    // Known hop and key fields are matched by their enum first; the upgrade field is kept only for
    // an upgrade request. Any other field is then matched case-insensitively by its spelled name
    // against the phone key header and against the names collected from connection.
    bool contains(const bhttp::fields::value_type& field) const noexcept {
        switch (field.name()) {
            case bhttp::field::authorization:
            case bhttp::field::content_length:
            case bhttp::field::connection:
            case bhttp::field::expect:
            case bhttp::field::keep_alive:
            case bhttp::field::proxy_connection:
            case bhttp::field::te:
            case bhttp::field::trailer:
            case bhttp::field::transfer_encoding: return true;
            case bhttp::field::upgrade: return !upgrade_;
            default: break;
        }
        const std::string_view name = field.name_string();
        if (iequals(name, endpoints::kPhoneKeyHeader)) return true;
        for (const auto named : named_) {
            if (iequals(name, named)) return true;
        }
        return false;
    }

private:
    bool upgrade_;
    // These views point into the phone's head, so a DroppedFields must not outlive the head it was
    // built from.
    std::vector<std::string_view> named_;  // views into the phone's head
};

// Writes the name and value as given, with no check; callers pass either the phone's parsed fields
// or values built here.
void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": "sv;
    out += value;
    out += "\r\n"sv;
}

// Copies the path, then rebuilds the query one "&" piece at a time, keeping empty pieces and the
// order. "/a?x=1&token=abc" becomes "/a?x=1&token=" followed by the form-encoded engine token.
void append_engine_target(std::string& out, std::string_view phone_target, std::string_view engine_token) {
    const auto question = phone_target.find('?');
    const std::string_view path = phone_target.substr(0, question);
    // "?x=1" gives "/?x=1", because a target without a path still needs the leading "/".
    out += path.empty() ? std::string_view("/") : path;
    if (question == std::string_view::npos) return;
    out += '?';
    std::string_view query = phone_target.substr(question + 1);
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (phones::names_key_piece(piece.substr(0, piece.find('=')))) {
            out += "token=";
            out += bytes::form_encode(engine_token, bytes::kFormUnreserved);
        } else {
            out += piece;
        }
        if (amp == std::string_view::npos) break;
        out += '&';
        query.remove_prefix(amp + 1);
    }
}

// A referer names the page a request came from; when that page was opened with the
// phone's key in its query, the key's pieces are left out (and the "?" with them when
// nothing else is left). Everything else, a fragment too, stays as it came.
void append_referer(std::string& out, std::string_view name, std::string_view value) {
    const auto question = value.find('?');
    if (question == std::string_view::npos) return append_field(out, name, value);
    const auto hash = value.find('#', question);
    std::string_view query = value.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1);
    std::string kept;
    bool removed = false;
    bool first = true;
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (phones::names_key_piece(piece.substr(0, piece.find('=')))) {
            removed = true;
        } else {
            if (!first) kept += '&';
            kept += piece;
            first = false;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // If no key piece was found, the original value is sent byte for byte rather than the rebuilt
    // one.
    if (!removed) return append_field(out, name, value);
    std::string rewritten(value.substr(0, question));
    if (!first) {
        rewritten += '?';
        rewritten += kept;
    }
    if (hash != std::string_view::npos) rewritten += value.substr(hash);
    append_field(out, name, rewritten);
}

}  // namespace

bool asks_upgrade(const bhttp::request_header<>& phone_request) {
    return phone_request.find(bhttp::field::upgrade) != phone_request.end();
}

std::string engine_target(std::string_view phone_target, std::string_view engine_token) {
    std::string out;
    append_engine_target(out, phone_target, engine_token);
    return out;
}

Result<EngineBase> parse_engine_base(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    constexpr std::string_view kScheme = "http://";
    if (base.size() < kScheme.size() || !iequals(base.substr(0, kScheme.size()), kScheme)) {
        return fail("the engine's address is not an http:// address");
    }
    std::string_view rest = base.substr(kScheme.size());
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    EngineBase parsed;
    if (slash != std::string_view::npos) parsed.path = std::string(rest.substr(slash));
    const auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? std::string_view("80") : authority.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || authority.find('@') != std::string_view::npos) return fail("the engine's address has no host");
    // The length and digit checks come before stoul, so the conversion cannot throw or overflow;
    // "65536" passes them and is then refused by the range test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
        return fail("the engine's address has an invalid port");
    }
    parsed.host = std::string(host);
    parsed.port = std::string(port);
    return parsed;
}

Status engine_request(const bhttp::request_header<>& phone_request, bool upgrade, const EngineBase& base,
                      std::size_t body_size, std::string_view engine_token, std::string& out) {
    out.clear();
    out += phone_request.method_string();
    out += ' ';
    // Marks where the target starts, so that validation covers the base path and rewritten query
    // together but not the method.
    const std::size_t target_start = out.size();
    out += base.path;
    append_engine_target(out, phone_request.target(), engine_token);
    if (!valid_target(std::string_view(out).substr(target_start))) {
        return fail(beast::error_code(bhttp::error::bad_target).message());
    }
    // The token goes unencoded into the Authorization header below, so it must be a valid field
    // value before any of the head is kept.
    if (!server::wire::valid_field_value(engine_token))
        return fail(beast::error_code(bhttp::error::bad_value).message());
    out += " HTTP/1.1\r\n"sv;

    const DroppedFields dropped(phone_request, upgrade);
    bool has_host = false;
    for (const auto& field : phone_request) {
        if (dropped.contains(field)) continue;
        // Host is noted only for fields that survive the drop filter, so the fallback below is
        // added exactly when none was forwarded.
        if (field.name() == bhttp::field::host) has_host = true;
        if (field.name() == bhttp::field::referer) {
            append_referer(out, field.name_string(), field.value());
            continue;
        }
        append_field(out, field.name_string(), field.value());
    }
    // The phone's own connection field is always dropped, so an upgrade needs its own connection
    // field for the engine to see it.
    if (upgrade) append_field(out, "Connection", "upgrade");
    // HTTP/1.1 requires a host, and the engine refuses a request without one; a phone's
    // HTTP/1.0 request may lack it.
    if (!has_host) {
        out += "Host: ";
        out += base.host;
        out += ':';
        out += base.port;
        out += "\r\n";
    }
    out += "Authorization: Bearer "sv;
    out += engine_token;
    out += "\r\n"sv;
    // An empty body gets no length field at all; the transfer-encoding and content-length fields
    // were already dropped, so the engine sees a request without a body.
    if (body_size > 0) {
        // Twenty-four characters hold any 64-bit size_t in decimal (at most twenty digits), so
        // to_chars cannot run out of room.
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), body_size).ptr;
        append_field(out, "Content-Length", std::string_view(digits.data(), end));
    }
    // The empty line ends the head; the body is not written into `out`.
    out += "\r\n";
    return {};
}

}  // namespace corvane::gate
