// The project's one HTTP(S) client, for the account service, the parts downloads and the
// local services. Blocking calls with a time limit each; TLS always verifies the peer's
// certificate and host name.
#pragma once

#include "error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

struct Request {
    std::string method = "GET";
    std::string url;  // http:// or https://
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // The whole exchange: connecting, TLS, sending, and receiving the answer.
    std::chrono::milliseconds timeout{30000};
    // Redirects followed (for GET and HEAD); never from https down to http. One more
    // redirect than this is an error; with 0 a redirect is answered as it came.
    // Authorization and Cookie headers are not carried to another origin.
    int max_redirects = 5;
    // Looked at once connected and before anything is sent, with the connection's two
    // ports (ours, the peer's): false gives the request up unsent.
    std::function<bool(std::uint16_t local_port, std::uint16_t remote_port)> vet_connection;
};

struct Response {
    unsigned status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// Received bytes so far, and the total when the answer announced it.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// An absolute http:// or https:// address taken apart for one request.
struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 address without its brackets
    std::uint16_t port = 0;
    std::string target;  // path and query, never empty; the fragment is dropped

    // "scheme://host[:port]" with the port left out when it is the scheme's default.
    std::string origin() const;
};

// Takes an address apart. Refuses other schemes, user names, empty hosts, bad ports and
// white space or control characters anywhere; bytes beyond ASCII in the path and query
// are percent-encoded.
Result<Url> parse_url(std::string_view url);

// The address a Location header leads to from `base`: absolute, scheme-relative,
// absolute-path and relative references, with dot segments removed.
Result<Url> resolve_location(const Url& base, std::string_view location);

// The largest body that `send` keeps; a longer answer is an error.
inline constexpr std::uint64_t kMaxSendBody = 64u << 20;

// Sends the request and reads the whole answer (of any status). The error's message is a
// technical detail (for logs and wrapped sentences), not a sentence for the user.
Result<Response> send(const Request& request);

// Streams the body of a 2xx answer into `file` (made new: whatever had its name is deleted
// first, and a link there is never followed); the answer's body
// member stays empty. A non-2xx answer is answered as it came, and the file is then left
// empty. A body of more than `max_bytes` is an error: a declared length over it is refused
// before the file is touched, and a body without one is written no further than the cap.
Result<Response> download(const Request& request, const std::filesystem::path& file, DownloadProgress progress = {},
                          std::uint64_t max_bytes = UINT64_MAX);

}  // namespace corvane::http
