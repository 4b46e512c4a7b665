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
    // Redirects followed (for GET and HEAD); never from https down to http.
    int max_redirects = 5;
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

// Sends the request and reads the whole answer (of any status). The error's message is a
// technical detail (for logs and wrapped sentences), not a sentence for the user.
Result<Response> send(const Request& request);

// Streams the body of a 2xx answer into `file` (created or truncated) without a size cap;
// the answer's body member stays empty. A non-2xx answer is answered as it came, and the
// file is then left empty.
Result<Response> download(const Request& request, const std::filesystem::path& file, DownloadProgress progress = {});

}  // namespace corvane::http
