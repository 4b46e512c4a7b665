// The screen paths' building blocks: the viewer page, which of the viewer library's files
// may be served, and the WebSocket bridge between the page and the VNC server.
#pragma once

#include "gate/server/http.hpp"
#include "gate/tunnels.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gate::screen {

// The canonical path of a regular file under the viewer folder's `core` or `vendor`
// folders named by `rest` (percent-encoded, as it followed "/__screen/novnc/"), or nothing.
std::optional<std::filesystem::path> viewer_file(const std::filesystem::path& folder, std::string_view rest);

// The content type of a viewer file, by its name's extension.
std::string_view content_type(const std::filesystem::path& path);

// The viewer page, served from the program's own bytes. Its address carries the phone's
// key, so no cache may keep it.
server::Response viewer_page();

// The 101 answer to the viewer's WebSocket request (naming the "binary" subprotocol when
// the page offers it), or the refusal text.
Result<server::Response> accept_websocket(const bhttp::request_header<>& request);

// A bridge between the page's upgraded connection and a new TCP connection to the VNC
// server on 127.0.0.1:`port`. It relays nothing before start(), so it can be registered
// for cutting first; cut before it starts, it only closes the page's connection.
class PendingBridge : public TaskHandle {
public:
    virtual void start() = 0;
};
std::shared_ptr<PendingBridge> prepare_bridge(asio::any_io_executor executor, server::Upgraded phone,
                                              std::uint16_t port);

}  // namespace corvane::gate::screen
