/*
 * Serves the screen's viewer. viewer_file turns a percent-encoded request path into a real file
 * under the viewer folder, and content_type picks its header by extension. viewer_page answers
 * with the built-in page, and accept_websocket builds the upgrade answer for the page's socket.
 */
#include "gate/screen.hpp"

#include "bytes.hpp"
#include "gate/websocket.hpp"
#include "json_util.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace corvane::embedded {
std::string_view viewer_page() noexcept;
}  // namespace corvane::embedded

namespace corvane::gate::screen {
namespace {

namespace fs = std::filesystem;

// Whether `path` lies inside `folder`, component by component.
bool inside(const fs::path& path, const fs::path& folder) {
    // Walks both paths together. A path shorter than the folder, or differing in any component, is
    // outside, so "/v/core/a.js" is inside "/v" but "/vx/a.js" is not.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> viewer_file(const fs::path& folder, std::string_view rest) {
    const std::string decoded = bytes::percent_decode(rest);
    // A NUL ends the name for the system, so "rfb.js%00.txt" would open rfb.js.
    if (!json_util::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
    // An absolute name would replace the folder when joined.
    if (!decoded.empty() && decoded.front() == '/') return std::nullopt;

    std::vector<std::string_view> parts;
    std::string_view remaining = decoded;
    bool first = true;
    while (!remaining.empty()) {
        const auto slash = remaining.find('/');
        const std::string_view part = remaining.substr(0, slash);
        remaining = slash == std::string_view::npos ? std::string_view{} : remaining.substr(slash + 1);
        if (part == "..") return std::nullopt;
        // A leading "." is refused; later ones are dropped, so "core/./rfb.js" names core/rfb.js.
        if (part == ".") {
            if (first) return std::nullopt;
            continue;
        }
        first = false;
        // Empty parts from doubled or trailing slashes are skipped, so "core//rfb.js" is
        // core/rfb.js.
        if (part.empty()) continue;
        parts.push_back(part);
    }
    if (parts.empty() || (parts.front() != "core" && parts.front() != "vendor")) return std::nullopt;

    fs::path joined = folder;
    for (const auto part : parts) joined /= fs::path(std::string(part));
    std::error_code ec;
    // canonical resolves symbolic links and fails for a missing file, so the containment check
    // below sees where the name really leads.
    const fs::path file = fs::canonical(joined, ec);
    if (ec) return std::nullopt;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    if (!inside(file, root)) return std::nullopt;
    const auto status = fs::status(file, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    return file;
}

server::Response viewer_page() {
    server::Response response;
    response.head.result(bhttp::status::ok);
    response.head.set(bhttp::field::content_type, "text/html; charset=utf-8");
    response.head.set(bhttp::field::cache_control, "no-cache");
    response.fixed_body = embedded::viewer_page();
    return response;
}

Result<server::Response> accept_websocket(const bhttp::request_header<>& request) {
    const auto key = request.find(bhttp::field::sec_websocket_key);
    if (key == request.end()) return fail("not a WebSocket");
    const auto protocols = request.find(bhttp::field::sec_websocket_protocol);
    // The subprotocol is named back only when the page offered binary; otherwise the answer names
    // none.
    const bool binary = protocols != request.end() && websocket::offers_binary(protocols->value());

    server::Response response;
    response.head.result(bhttp::status::switching_protocols);
    response.head.set(bhttp::field::connection, "upgrade");
    response.head.set(bhttp::field::upgrade, "websocket");
    response.head.set(bhttp::field::sec_websocket_accept, websocket::accept_value(key->value()));
    if (binary) response.head.set(bhttp::field::sec_websocket_protocol, "binary");
    return response;
}

std::string_view content_type(const fs::path& path) {
    constexpr std::string_view kFallback = "application/octet-stream";
    const std::string name = path.filename().string();
    // Names without a usable extension get the generic type, including dot files such as
    // ".hidden", where the dot is first.
    if (name.empty() || name == "." || name == "..") return kFallback;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return kFallback;
    // Only the last extension counts: "a.tar.js" is JavaScript, while "a.js.gz" gets the generic
    // type.
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension == "js") return "text/javascript; charset=utf-8";
    if (extension == "html") return "text/html; charset=utf-8";
    if (extension == "json") return "application/json";
    return kFallback;
}

}  // namespace corvane::gate::screen
