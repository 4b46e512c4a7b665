// Writing a connection's answers: the head's bytes, and the body whole or streamed.
#include "gate/server/answer_writer.hpp"

#include "gate/server/wire.hpp"

#include "bytes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::gate::server {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kStreamChunk = 16 * 1024;

// The current time as an HTTP date, formatted once a second per thread.
std::string_view http_date() {
    thread_local std::time_t formatted_for = -1;
    thread_local std::array<char, 32> text{};
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formatted_for) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const int n =
            std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                          tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        length = n > 0 ? static_cast<std::size_t>(n) : 0;
        formatted_for = now;
    }
    return {text.data(), length};
}

void append_number(std::string& out, std::uint64_t value, int base = 10) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
    out.append(digits.data(), end);
}

// Buffers for streamed answers, 16 KiB each, are lent to a connection per answer and
// kept on the thread between answers, so that an idle connection holds none and a busy
// one does not allocate a new one each time.
class ChunkBuffers {
public:
    static std::unique_ptr<char[]> take() {
        auto& spares = held();
        if (spares.empty()) return std::make_unique<char[]>(kStreamChunk);
        auto buffer = std::move(spares.back());
        spares.pop_back();
        return buffer;
    }
    static void give_back(std::unique_ptr<char[]> buffer) {
        auto& spares = held();
        if (buffer && spares.size() < kKept) spares.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t kKept = 16;
    static std::vector<std::unique_ptr<char[]>>& held() {
        thread_local std::vector<std::unique_ptr<char[]>> spares;
        return spares;
    }
};

}  // namespace

void AnswerBuffers::settle() {
    ChunkBuffers::give_back(std::move(chunk));
    if (head.capacity() > 4096) head = std::string();
}

std::string serialize_head(const bhttp::response_header<>& head, const Framing& framing) {
    std::string out;
    serialize_head(head, framing, out);
    return out;
}

void serialize_head(const bhttp::response_header<>& head, const Framing& framing, std::string& out) {
    std::size_t estimate = 96;
    for (const auto& field : head) estimate += field.name_string().size() + field.value().size() + 4;
    out.clear();
    out.reserve(estimate);
    const unsigned status = head.result_int();
    out += "HTTP/1.1 "sv;
    append_number(out, status);
    out += ' ';
    const std::string_view reason = head.reason();
    if (wire::valid_field_value(reason)) {
        out += reason;
    } else {
        const auto standard = bhttp::obsolete_reason(head.result());
        out.append(standard.data(), standard.size());
    }
    out += "\r\n"sv;
    bool has_date = false;
    for (const auto& field : head) {
        const std::string_view name = field.name_string();
        const std::string_view value = field.value();
        const auto known = field.name();
        // A known field's name is the library's own spelling; only other names need a look.
        if (known == bhttp::field::unknown && (name.empty() || !wire::valid_field_value(name))) continue;
        if (!wire::valid_field_value(value)) continue;
        if (known == bhttp::field::content_length || known == bhttp::field::transfer_encoding ||
            known == bhttp::field::keep_alive || known == bhttp::field::proxy_connection) {
            continue;
        }
        if (known == bhttp::field::connection && status != 101) continue;
        if (known == bhttp::field::date) has_date = true;
        ascii::append_lowercase(out, name);
        out += ": "sv;
        out += value;
        out += "\r\n"sv;
    }
    if (!has_date) {
        out += "date: "sv;
        out += http_date();
        out += "\r\n"sv;
    }
    switch (framing.kind) {
        case Framing::Kind::length:
            out += "content-length: "sv;
            append_number(out, framing.length);
            out += "\r\n"sv;
            break;
        case Framing::Kind::chunked: out += "transfer-encoding: chunked\r\n"sv; break;
        case Framing::Kind::none:
        case Framing::Kind::until_close: break;
    }
    if (framing.close) {
        out += "connection: close\r\n"sv;
    } else if (framing.keep_alive_header) {
        out += "connection: keep-alive\r\n"sv;
    }
    out += "\r\n"sv;
}

// Writes the answer; false when the connection must end after it (a failure, a body
// delimited by closing, or a stream that broke off).
asio::awaitable<bool> write_response(tcp::socket& socket, Response& response, const WriteContext& context,
                                     AnswerBuffers& room) {
    std::unique_ptr<char[]>& chunk_buffer = room.chunk;
    const unsigned status = response.head.result_int();
    const bool bodiless = status < 200 || status == 204 || status == 304;
    Framing framing;
    framing.close = !context.keep_alive;
    if (status == 101) {
        framing.close = false;
    } else if (bodiless) {
        framing.kind = Framing::Kind::none;
    } else if (response.stream) {
        if (const auto length = response.stream->content_length()) {
            framing.kind = Framing::Kind::length;
            framing.length = *length;
        } else if (context.head_request) {
            framing.kind = Framing::Kind::none;
        } else if (!context.http10) {
            framing.kind = Framing::Kind::chunked;
        } else {
            framing.kind = Framing::Kind::until_close;
            framing.close = true;
        }
    } else {
        framing.kind = Framing::Kind::length;
        framing.length = response.body.empty() ? response.fixed_body.size() : response.body.size();
    }
    framing.keep_alive_header = context.http10 && !framing.close && status != 101;
    serialize_head(response.head, framing, room.head);
    const std::string& head = room.head;
    const bool send_body = !bodiless && !context.head_request && status != 101;

    if (!response.stream) {
        const std::string_view body = response.body.empty() ? response.fixed_body : std::string_view(response.body);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(send_body ? body : "")};
        auto ec = wire::send_now(socket, buffers);
        if (!ec && asio::buffer_size(buffers) > 0) ec = co_await wire::write_rest(socket, buffers);
        co_return !ec && !framing.close;
    }

    // The engine's body: passed on as it arrives, so that events flow at once. A body of
    // announced length is complete data, not a feed of events: its first piece goes out
    // with the head, in one write. (One read and one write in the loop: each place that
    // waits takes room in the coroutine's frame, and a small frame is recycled per thread.)
    bool head_out = false;
    if (!(send_body && framing.kind == Framing::Kind::length && framing.length > 0)) {
        std::array<asio::const_buffer, 1> head_only{asio::buffer(head)};
        if (co_await wire::write_failed(socket, head_only)) co_return false;
        if (!send_body) co_return !framing.close;
        head_out = true;
    }
    if (!chunk_buffer) chunk_buffer = ChunkBuffers::take();
    std::uint64_t sent = 0;
    std::array<char, 20> size_line{};
    // Read to the end even past the announced length: the sender's connection is only
    // reusable once its body has been seen whole.
    for (;;) {
        const asio::mutable_buffer piece(chunk_buffer.get(), kStreamChunk);
        // (Not a conditional expression: this compiler destroys the result of a co_await
        // inside one twice.)
        std::optional<Result<std::size_t>> got = response.stream->read_now(piece);
        if (!got) got = co_await response.stream->read(piece);
        if (!*got) co_return false;
        const std::size_t n = **got;
        const bool ended = n == 0;
        bool broken = false;  // the sender broke its announced length
        std::array<asio::const_buffer, 4> out;
        std::size_t count = 0;
        if (!head_out) out[count++] = asio::buffer(head);
        if (framing.kind == Framing::Kind::length) {
            const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(n, framing.length - sent));
            if (allowed > 0) out[count++] = asio::buffer(chunk_buffer.get(), allowed);
            sent += allowed;
            broken = allowed < n || (ended && sent != framing.length);
        } else if (framing.kind == Framing::Kind::chunked) {
            if (ended) {
                out[count++] = asio::buffer("0\r\n\r\n", 5);
            } else {
                const auto digits = std::to_chars(size_line.data(), size_line.data() + 16, n, 16).ptr;
                std::memcpy(digits, "\r\n", 2);
                out[count++] = asio::buffer(size_line.data(), static_cast<std::size_t>(digits + 2 - size_line.data()));
                out[count++] = asio::buffer(chunk_buffer.get(), n);
                out[count++] = asio::buffer("\r\n", 2);
            }
        } else if (!ended) {
            out[count++] = asio::buffer(chunk_buffer.get(), n);
        }
        const std::span<asio::const_buffer> pending(out.data(), count);
        auto ec = wire::send_now(socket, pending);
        if (!ec && asio::buffer_size(pending) > 0) ec = co_await wire::write_rest(socket, pending);
        if (ec) co_return false;
        head_out = true;
        if (broken) co_return false;
        if (ended) co_return !framing.close;
    }
}

}  // namespace corvane::gate::server
