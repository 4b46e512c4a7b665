#include "gate_client.hpp"

#include "bytes.hpp"
#include "endpoints.hpp"
#include "http_client.hpp"
#include "json_util.hpp"
#include "platform.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane {

namespace {

using json = nlohmann::json;

// Also given when the key can't go into a header, so a key with a control character behaves like a
// gate that isn't there.
constexpr std::string_view kNotRunning = "Corvane's gate isn't running. Use Run all checks to fix it.";

// The port of a control base on 127.0.0.1; none for a base elsewhere.
std::optional<std::uint16_t> loopback_port(std::string_view base) {
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (!base.starts_with(kPrefix)) return std::nullopt;
    base.remove_prefix(kPrefix.size());
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(base.data(), base.data() + base.size(), port);
    if (error != std::errc() || end == base.data()) return std::nullopt;
    return port;
}

// Sends one request; the 2xx answer's body as it came.
Result<std::string> exchange(const GateClient& client, std::string_view method, std::string_view path,
                             const std::optional<json>& body) {
    if (!ascii::field_value_ok(client.key)) return fail(std::string(kNotRunning));
    http::Request request;
    // Whoever else took the connection on the gate's port is not our gate, whatever it
    // would answer: the key is not sent to it.
    if (const auto port = loopback_port(client.base)) {
        // Two checks: the connection's remote port must be the gate's, and the row for that exact
        // connection must belong to this user.
        request.vet_connection = [gate = *port](std::uint16_t local, std::uint16_t remote) {
            return remote == gate && gate_client::connection_is_ours(gate, local);
        };
    }
    request.method = std::string(method);
    request.url = client.base + "/" + std::string(path);
    request.timeout = client.limit;
    // With no redirects, the key header never follows an answer to another address.
    request.max_redirects = 0;
    request.headers.emplace_back(std::string(endpoints::kControlKeyHeader), client.key);
    if (body) {
        request.headers.emplace_back("content-type", "application/json");
        // Invalid UTF-8 in strings is replaced instead of thrown on, so any body serializes.
        request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    auto answer = http::send(request);
    // What kept the answer away (a refused connection, a time limit) stays with the sentence.
    if (!answer) return fail(Error(std::string(kNotRunning), ErrorKind::failed, answer.error().text()));
    if (answer->status < 200 || answer->status > 299) {
        return fail("The gate answered with an error (" + std::to_string(answer->status) + " " +
                    std::string(bytes::reason_phrase(answer->status)) + ").");
    }
    return std::move(answer->body);
}

json parse_or_null(std::string_view text) {
    // Parsed without exceptions: malformed or empty text comes back discarded and is answered as
    // JSON null.
    json value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
}

// A route that names one record: the id goes in percent-encoded as one segment.
std::string item_path(std::string_view route, std::string_view id) {
    return std::string(route) + "/" + platform::path_segment(id);
}

// ---- who listens on a loopback port ----

// An address of /proc/net/tcp{,6}: 32-bit words in hexadecimal, each printed as the
// machine reads it from memory; copying the words back gives the address's bytes.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
    // Each word is eight hex digits, so an IPv4 address is 8 characters and an IPv6 one 32; any
    // other length, or a character that isn't hex, gives none.
    if (hex.empty() || hex.size() % 8 != 0) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        std::uint32_t word = 0;
        const auto [end, error] = std::from_chars(hex.data() + at, hex.data() + at + 8, word, 16);
        if (error != std::errc() || end != hex.data() + at + 8) return std::nullopt;
        std::array<unsigned char, 4> raw{};
        // The word goes back to memory in the machine's byte order: "0100007F" reads as
        // 0x0100007F, which a little-endian machine stores as 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(raw.data(), &word, raw.size());
        bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
    return bytes;
}

// Whether these address bytes are 127.0.0.1, in IPv4 or IPv4-mapped IPv6 form.
bool is_loopback_v4(const std::vector<unsigned char>& bytes) {
    const std::vector<unsigned char> loopback{127, 0, 0, 1};
    if (bytes.size() == 4) return bytes == loopback;
    if (bytes.size() != 16) return false;
    const std::vector<unsigned char> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped_prefix.begin(), mapped_prefix.end(), bytes.begin()) &&
           std::equal(loopback.begin(), loopback.end(), bytes.begin() + 12);
}

// Whether an end of a /proc/net/tcp{,6} row ("address:port" in hexadecimal) is
// 127.0.0.1:`port`.
bool is_loopback_end(std::string_view end, std::uint16_t port) {
    const auto colon = end.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned end_port = 0;
    const std::string_view port_hex = end.substr(colon + 1);
    // The port must be all hex and equal the wanted one: "1F90" is 8080.
    const auto [stop, error] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), end_port, 16);
    if (error != std::errc() || stop != port_hex.data() + port_hex.size() || end_port != port) return false;
    const auto bytes = address_bytes(end.substr(0, colon));
    return bytes && is_loopback_v4(*bytes);
}

std::string read_whole(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

namespace gate_client {

std::optional<GateClient> new_client(std::optional<std::uint16_t> gate_port, const SecretStore& secrets) {
    if (!gate_port) return std::nullopt;
    auto key = secrets.get("control-key");
    if (!key) return std::nullopt;
    std::string base = "http://127.0.0.1:" + std::to_string(*gate_port);
    // kPathPrefix less its last character is appended; exchange then adds "/" and the route.
    base += control_api::kPathPrefix.substr(0, control_api::kPathPrefix.size() - 1);
    return GateClient{std::move(base), std::move(*key)};
}

Result<json> request(const GateClient& client, std::string_view method, std::string_view path,
                     const std::optional<json>& body) {
    auto text = TRY(exchange(client, method, path, body));
    // Any 2xx body becomes JSON, null for an empty or unparsable one; only exchange's failures
    // reach the caller as errors.
    return parse_or_null(text);
}

Result<GateStatus> status(const GateClient& client) {
    auto text = TRY(exchange(client, "GET", control_api::kStatusRoute, std::nullopt));
    return control_api::read_status(text);
}

Result<CodeStanding> code_standing(const GateClient& client) {
    auto text = TRY(exchange(client, "GET", control_api::kCodeRoute, std::nullopt));
    return control_api::read_code_standing(parse_or_null(text));
}

Status set_flag(const GateClient& client, const char* flag, bool value) {
    auto answer = TRY(exchange(client, "PUT", control_api::kSettingsRoute, control_api::setting_body(flag, value)));
    return {};
}

Status settings(const GateClient& client, bool on) { return set_flag(client, control_api::kKeepAwakeFlag, on); }

Status remove_phone(const GateClient& client, std::string_view id) {
    auto answer = TRY(exchange(client, "DELETE", item_path(control_api::kPhonesRoute, id), std::nullopt));
    return {};
}

Status decide_pairing(const GateClient& client, std::string_view id, bool allow) {
    const auto body = control_api::decision_body(allow);
    auto answer = TRY(exchange(client, "POST", item_path(control_api::kPairingRoute, id), body));
    return {};
}

std::string serialize_pending_field(const std::vector<Pending>& pending) {
    // A member fragment, not a whole object: the quoted name, a colon and the compact array, ready
    // to sit inside an object's braces.
    return "\"pending\":" + json_util::dump_compact(control_api::pending_json(pending));
}

std::string serialize_status(const GateStatus& status) {
    // ordered_json keeps insertion order, which gives the member order the page is promised; a
    // phone never seen writes last_seen as null.
    nlohmann::ordered_json out;
    out["paused"] = status.paused;
    out["signed_out"] = status.signed_out;
    out["keep_awake"] = status.keep_awake;
    out["phones"] = nlohmann::ordered_json::array();
    for (const auto& phone : status.phones) {
        nlohmann::ordered_json item;
        item["id"] = phone.id;
        item["name"] = phone.name;
        item["added_at"] = phone.added_at;
        item["last_seen"] =
            phone.last_seen ? nlohmann::ordered_json(*phone.last_seen) : nlohmann::ordered_json(nullptr);
        out["phones"].push_back(std::move(item));
    }
    out["pending"] = control_api::pending_json(status.pending);
    return json_util::dump_compact(out);
}

std::optional<unsigned> accepting_side_owner(std::string_view table, std::uint16_t gate_port,
                                             std::uint16_t client_port) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        // The first eight whitespace-separated fields are slot, local end, remote end, state,
        // queues, timer, retransmits and uid; a row with fewer is passed over.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        // The accepting side's row has the gate's port as its local end; the connecting side's own
        // row has the two ends the other way round and so does not match.
        if (!is_loopback_end(local, gate_port) || !is_loopback_end(remote, client_port)) continue;
        unsigned owner = 0;
        const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (error != std::errc() || end != uid.data() + uid.size()) continue;
        // The first matching row wins; a uid that is not all decimal digits skips that row, not
        // the search.
        return owner;
    }
    return std::nullopt;
}

bool connection_is_ours(std::uint16_t gate_port, std::uint16_t client_port) {
    auto owner = accepting_side_owner(read_whole("/proc/net/tcp"), gate_port, client_port);
    if (!owner) owner = accepting_side_owner(read_whole("/proc/net/tcp6"), gate_port, client_port);
    // Compared with the effective user id; no row in either table answers false.
    return owner && *owner == ::geteuid();
}

}  // namespace gate_client
}  // namespace corvane
