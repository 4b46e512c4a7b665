// The client of the maker's account service: signing in with an e-mailed code,
// registering this computer, its heartbeat and reachability probe, and forgetting a
// computer or a device. Callers pass the `platform-token` secret to every call that
// needs one; this module never reads the secrets store itself.
#pragma once

#include "error.hpp"
#include "http_client.hpp"
#include "json_util.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

using json = json_util::json;                  // request bodies: members in ascending order
using ordered_json = json_util::ordered_json;  // replies as they came

// The account service's own address, used unless CORVANE_API names another.
inline constexpr std::string_view kDefaultBaseAddress = "https://api.corvane.app/api";

// Time limit of every request of the client.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// The account service's failures, each with its kind and its sentence. The service's own
// message (address_failed, service_status) and the transport's failure or the answer that
// wasn't the service's (unreachable) are kept as the detail.
Error invalid_code();
Error too_many_attempts();
Error too_many_requests();
Error address_failed(std::string message);
Error signed_out();
Error status_error(unsigned status, std::string message);
Error unreachable(std::string detail);

// ---------------------------------------------------------------------------------------
// Records

struct RegisterBody {
    std::string name;
    std::string os;
    std::string arch;
    std::uint16_t app_port = 0;
    std::optional<std::uint16_t> screen_port;  // sent as null when absent
};

struct User {
    std::uint64_t id = 0;
    std::string email;
    std::string handle;
    bool operator==(const User&) const = default;
};

struct SignIn {
    std::string token;  // stored as the `platform-token` secret
    std::string device_id;
    User user;
    bool operator==(const SignIn&) const = default;
};

struct Registration {
    std::string id;            // the computer's id
    std::string hostname;      // the public address, a host name without scheme
    std::string tunnel_token;  // the connector's token
    bool operator==(const Registration&) const = default;
};

struct Probe {
    bool reachable = false;
    std::optional<std::uint16_t> status;
    bool operator==(const Probe&) const = default;
};

// Part name (or health entry) to text; sent as a JSON object of strings.
using TextMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------------------
// The client

// Every call blocks until the answer is in or the time limit has passed, and may run on
// several threads at once.
class AccountClient {
public:
    virtual ~AccountClient() = default;

    virtual Status send_code(std::string_view email) = 0;
    virtual Result<SignIn> verify(std::string_view email, std::string_view code, std::string_view computer_name) = 0;
    virtual Result<Registration> register_computer(std::string_view token, const RegisterBody& body) = 0;
    virtual Status update_ports(std::string_view token, std::string_view computer_id, std::uint16_t app_port,
                                std::optional<std::uint16_t> screen_port) = 0;
    virtual Result<Probe> probe(std::string_view token, std::string_view computer_id) = 0;
    virtual Status heartbeat(std::string_view token, std::string_view computer_id, const TextMap& versions,
                             const TextMap& health) = 0;
    virtual Status delete_computer(std::string_view token, std::string_view computer_id) = 0;
    virtual Status delete_device(std::string_view token, std::string_view device_id) = 0;
};

class HttpAccountClient final : public AccountClient {
public:
    // Every trailing "/" of the base is dropped.
    explicit HttpAccountClient(std::string_view base, std::chrono::milliseconds timeout = kRequestTimeout);

    const std::string& base() const noexcept { return base_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }

    Status send_code(std::string_view email) override;
    Result<SignIn> verify(std::string_view email, std::string_view code, std::string_view computer_name) override;
    Result<Registration> register_computer(std::string_view token, const RegisterBody& body) override;
    Status update_ports(std::string_view token, std::string_view computer_id, std::uint16_t app_port,
                        std::optional<std::uint16_t> screen_port) override;
    Result<Probe> probe(std::string_view token, std::string_view computer_id) override;
    Status heartbeat(std::string_view token, std::string_view computer_id, const TextMap& versions,
                     const TextMap& health) override;
    Status delete_computer(std::string_view token, std::string_view computer_id) override;
    Status delete_device(std::string_view token, std::string_view device_id) override;

private:
    std::string base_;
    std::chrono::milliseconds timeout_;
};

// The client for CORVANE_API when it is set and valid UTF-8 (taken as it is), else for
// the built-in address.
HttpAccountClient client_from_env();

// The base address with every trailing "/api" removed: the site that holds "/up", the
// help pages and the pairing link.
std::string site_url(std::string_view base);

// One request: the reply's JSON value for a 2xx status (null when the body isn't JSON),
// else the error its status maps to.
Result<ordered_json> request(const HttpAccountClient& client, std::string_view method, std::string_view path,
                             std::optional<std::string_view> token, const std::optional<json>& body);

// ---------------------------------------------------------------------------------------
// The pure steps of a request, apart from the network

// The HTTP request for base + "/" + path; Unreachable when it cannot be built (a token
// that cannot stand in a header).
Result<http::Request> build_request(std::string_view base, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> token, const std::optional<json>& body,
                                    std::chrono::milliseconds timeout = kRequestTimeout);

// The outcome of a reply with this status and body. An error whose body is not the
// service's own JSON object (a proxy's page, an empty answer) reads as the service being
// out of reach, save for 401 and 429, whose status says it all.
Result<ordered_json> read_reply(unsigned status, std::string_view body);

// An id as one path segment: unreserved characters pass unchanged, every other byte is
// percent-encoded, so an id can never reach another path or add a query.
std::string path_segment(std::string_view id);

// Answer records from a 2xx value; the error's text is the reader's description of the
// problem, for example "missing field `token`" or "invalid type: null, expected struct SignIn".
Result<SignIn> read_sign_in(const ordered_json& value);
Result<Registration> read_registration(const ordered_json& value);
Result<Probe> read_probe(const ordered_json& value);

}  // namespace corvane::platform
