// Requests as bytes, through the gate's request parser and then its router, without a
// socket: the way in that the router's fuzz target and the routing suites share. Nothing
// here waits on a network, so a case shows the router's answer and nothing else.
#pragma once

#include "gate/router.hpp"
#include "gate/server/incoming.hpp"
#include "gate/server/request_parser.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::gate::testing {

// A request whose body was read from the bytes already; its phone never leaves.
class BytesRequest final : public server::Incoming {
public:
    BytesRequest(bhttp::request_header<>& head, std::string body) : head_(head), body_(std::move(body)) {}
    bhttp::request_header<>& head() override { return head_; }
    bool body_pending() const override { return !body_.empty(); }
    asio::awaitable<Result<std::string>> read_body(std::size_t limit) override {
        if (body_.size() > limit) co_return fail(server::body_too_large());
        co_return body_;
    }
    bool peer_gone() const override { return false; }
    server::Departure& watch_departure() override { return never_leaves_; }
    void end_watch() override {}
    void key_known(std::string_view) override {}
    Keeping keep_place(const std::function<bool()>& may_wait) override {
        return may_wait() ? Keeping::kept : Keeping::refused;
    }

private:
    bhttp::request_header<>& head_;
    std::string body_;
    server::Departure never_leaves_;
};

// One request parsed whole from bytes: its head (in the parser) and its body.
struct ParsedRequest {
    server::RequestParser parser;
    std::string body;

    BytesRequest request() { return BytesRequest(parser.head(), body); }
};

// The first request in `bytes`, as the gate's connection would read it; nothing when the
// parser refuses it or it is not whole. Its body may take up to `body_limit` bytes.
inline std::unique_ptr<ParsedRequest> parse_request(std::string_view bytes, std::size_t body_limit = 64 * 1024) {
    auto parsed = std::make_unique<ParsedRequest>();
    auto& parser = parsed->parser;
    parsed->body.assign(std::min(bytes.size(), body_limit), '\0');
    parser.sink(parsed->body.data(), parsed->body.size());
    boost::system::error_code ec;
    const std::size_t head_bytes = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!parser.is_header_done() || parser.refusal(head_bytes)) return nullptr;
    std::string_view rest = bytes.substr(head_bytes);
    while (!parser.is_done() && !rest.empty()) {
        ec = {};
        const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(used);
        if (ec || used == 0) break;
    }
    if (!parser.is_done()) return nullptr;
    parsed->body.resize(parsed->body.size() - parser.room());
    return parsed;
}

}  // namespace corvane::gate::testing
