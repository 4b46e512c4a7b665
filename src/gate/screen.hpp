// The screen paths' building blocks: whether a local screen-sharing (VNC) server listens,
// and which of the viewer library's files may be served.
#pragma once

#include "gate/http.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::gate::screen {

// True when a TCP connection to 127.0.0.1 on `port` opens within 1.5 s; never fails.
asio::awaitable<bool> probe(std::uint16_t port);

// The canonical path of a regular file under the viewer folder's `core` or `vendor`
// folders named by `rest` (percent-encoded, as it followed "/__screen/novnc/"), or nothing.
std::optional<std::filesystem::path> viewer_file(const std::filesystem::path& folder, std::string_view rest);

// The content type of a viewer file, by its name's extension.
std::string_view content_type(const std::filesystem::path& path);

}  // namespace corvane::gate::screen
