// Bytes as a phone's connection would carry them, fed to the gate's request parser in
// pieces of varying size: heads, body framing (lengths, chunks, trailers) and the checks
// that refuse a head before any route sees it.
#include "gate/server/request_parser.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace corvane::gate;
using namespace corvane::gate::server;

// Offers the parser the bytes in pieces of `piece` (more when a piece does not hold what it
// needs next) until `done` holds, the bytes run out or the parser fails. The body goes into
// a small window that is emptied as it fills, as the gate reads it.
template <class Done>
boost::system::error_code feed(RequestParser& parser, std::string_view& bytes, std::size_t piece, Done done) {
    char window[512];
    std::size_t offered = piece;
    boost::system::error_code ec;
    for (int step = 0; step < 1'000'000 && !done(); ++step) {
        if (bytes.empty()) return bhttp::error::need_more;
        const std::size_t n = std::min(offered, bytes.size());
        parser.sink(window, sizeof window);
        ec = {};
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), n), ec);
        parser.sink(nullptr, 0);
        bytes.remove_prefix(used);
        if (ec == bhttp::error::need_more) {
            if (n == used + bytes.size()) return ec;  // everything was offered
            offered = used == 0 ? offered + piece : piece;
            continue;
        }
        if (ec && ec != bhttp::error::need_buffer) return ec;
        offered = piece;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks how the bytes arrive: in pieces of 1 to 256 bytes.
    const std::size_t piece = std::size_t{data[0]} + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    // Requests one after another on one connection, as long as each is read whole.
    for (int request = 0; request < 8 && !bytes.empty(); ++request) {
        RequestParser parser;
        const std::size_t before = bytes.size();
        const auto head_error = feed(parser, bytes, piece, [&] { return parser.is_header_done(); });
        if (!parser.is_header_done()) {
            (void)parse_failure_answer(head_error);
            return 0;
        }
        const auto& head = parser.head();
        const std::size_t fields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
        if (fields > static_cast<std::size_t>(kFieldLimit)) __builtin_trap();
        if (parser.refusal(before - bytes.size())) return 0;

        const auto body_error = feed(parser, bytes, piece, [&] { return parser.is_done(); });
        if (!parser.is_done()) {
            (void)body_error;
            return 0;
        }
        // What followed the body (a chunked body's trailer) never joins the head.
        if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) != fields) __builtin_trap();
    }
    return 0;
}
