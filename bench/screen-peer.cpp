// Both ends of bench/screen.sh's stream, in C++ so that neither end is what caps the
// figures: a relay can only be shown as fast as its source writes and its viewer reads.
//
// Usage: screen-peer source <port>
//          Each connection's first byte picks what it gets: T + 8-byte length: that many
//          bytes, written as framebuffer-sized bursts as fast as the reader takes them;
//          L: every later byte echoed back (round trips); I: nothing (an idle viewer).
//        screen-peer <tcp:PORT | ws://HOST:PORT/PATH> throughput <bytes>
//        screen-peer <...> latency <round trips>
//          Each prints one JSON line: {"mb_per_s","messages_per_s"} or {"p50_us","p99_us"}.
//          Over a WebSocket a message is one frame; a direct stream has none, so there it
//          is each 64 KiB, the most a relay puts in one message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "screen-peer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void no_delay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            throw std::runtime_error("write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads at least one byte; throws at the end of the stream.
std::size_t read_some(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        throw std::runtime_error("read");
    }
}

void read_exact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const std::size_t n = read_some(fd, data, size);
        data += n;
        size -= n;
    }
}

// --- the source ---

void serve(int fd) {
    try {
        char mode = 0;
        read_exact(fd, &mode, 1);
        if (mode == 'T') {
            unsigned char length[8];
            read_exact(fd, reinterpret_cast<char*>(length), 8);
            std::uint64_t left = 0;
            for (const unsigned char byte : length) left = (left << 8) | byte;
            static const std::vector<char> kBurst(1280 * 800 * 4, 0x5a);  // one 1280 × 800 frame
            while (left > 0) {
                const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBurst.size()));
                write_all(fd, kBurst.data(), piece);
                left -= piece;
            }
        }
        std::vector<char> buffer(65536);
        for (;;) {
            const std::size_t n = read_some(fd, buffer.data(), buffer.size());
            if (mode == 'L') write_all(fd, buffer.data(), n);
        }
    } catch (const std::exception&) {}
    close(fd);
}

int source(std::uint16_t port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (listen(listener, 512) != 0) fail("listen");
    std::printf("listening %u\n", port);
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        no_delay(fd);
        std::thread(serve, fd).detach();
    }
}

// --- the viewer ---

// One connection to the stream, directly or through a WebSocket bridge.
class Link {
public:
    explicit Link(std::string_view target) {
        std::uint16_t port = 0;
        std::string path;
        if (target.starts_with("tcp:")) {
            port = static_cast<std::uint16_t>(std::stoi(std::string(target.substr(4))));
        } else if (target.starts_with("ws://")) {
            websocket_ = true;
            const std::string_view rest = target.substr(5);
            const auto slash = rest.find('/');
            const std::string_view host = rest.substr(0, slash);
            path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
            port = static_cast<std::uint16_t>(std::stoi(std::string(host.substr(host.rfind(':') + 1))));
            host_ = std::string(host);
        } else {
            std::fprintf(stderr, "screen-peer: a target is tcp:PORT or ws://HOST:PORT/PATH\n");
            std::exit(2);
        }
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(port);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
        no_delay(fd_);
        if (websocket_) handshake(path);
    }
    ~Link() { close(fd_); }

    // One message: a masked binary frame (with a zero mask, which leaves the bytes as
    // they are), or the bytes themselves.
    void send(std::string_view bytes) {
        std::string frame;
        if (websocket_) frame = {'\x82', static_cast<char>(0x80 | bytes.size()), 0, 0, 0, 0};
        frame += bytes;
        write_all(fd_, frame.data(), frame.size());
    }

    // Reads what has arrived; answers the payload bytes in it and adds the messages
    // begun to `messages`.
    std::size_t receive(std::uint64_t& messages) {
        // What is pending is never a whole frame head, so more is always read behind it.
        std::size_t n = pending_.size();
        std::memcpy(buffer_.data(), pending_.data(), n);
        pending_.clear();
        n += read_some(fd_, buffer_.data() + n, buffer_.size() - n);
        if (!websocket_) {
            direct_ += n;
            messages += direct_ / 65536;
            direct_ %= 65536;
            return n;
        }
        return unframe(n, messages);
    }

private:
    void handshake(const std::string& path) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nhost: " + host_ +
            "\r\nupgrade: websocket\r\nconnection: upgrade\r\nsec-websocket-version: 13\r\n"
            "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-protocol: binary\r\n\r\n";
        write_all(fd_, request.data(), request.size());
        std::string head;
        std::size_t end = std::string::npos;
        while (end == std::string::npos) {
            const std::size_t n = read_some(fd_, buffer_.data(), buffer_.size());
            head.append(buffer_.data(), n);
            end = head.find("\r\n\r\n");
        }
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
            std::fprintf(stderr, "screen-peer: the bridge refused: %s\n", head.c_str());
            std::exit(1);
        }
        // The bridge says nothing before it is asked.
        if (head.size() > end + 4) {
            std::fprintf(stderr, "screen-peer: the bridge spoke first\n");
            std::exit(1);
        }
    }

    // Walks the frame heads in the first `n` bytes of the buffer; payloads are only counted.
    std::size_t unframe(std::size_t n, std::uint64_t& messages) {
        std::size_t at = 0;
        std::size_t payload = 0;
        while (at < n) {
            if (left_ > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - at));
                left_ -= take;
                at += take;
                payload += take;
                continue;
            }
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[at + i]); };
            if (n - at < 2) break;
            std::uint64_t length = byte(1) & 0x7f;
            const std::size_t size = length == 126 ? 4 : length == 127 ? 10 : 2;
            if (n - at < size) break;
            if (length == 126) length = (std::uint64_t{byte(2)} << 8) | byte(3);
            if (length == 127) {
                length = 0;
                for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
            }
            if ((byte(0) & 0x0f) == 0x8) throw std::runtime_error("closed");
            at += size;
            left_ = length;
            ++messages;
        }
        pending_.assign(buffer_.data() + at, n - at);
        return payload;
    }

    int fd_ = -1;
    bool websocket_ = false;
    std::string host_;
    std::vector<char> buffer_ = std::vector<char>(262144);
    std::string pending_;  // a frame head cut by the end of a read
    std::uint64_t left_ = 0;  // payload bytes of the current frame still to come
    std::uint64_t direct_ = 0;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void throughput(Link& link, std::uint64_t count) {
    std::string head = "T";
    for (int i = 7; i >= 0; --i) head += static_cast<char>((count >> (8 * i)) & 0xff);
    const auto started = Clock::now();
    link.send(head);
    std::uint64_t got = 0;
    std::uint64_t messages = 0;
    while (got < count) got += link.receive(messages);
    const double seconds = seconds_since(started);
    std::printf("{\"mb_per_s\":%.3f,\"messages_per_s\":%.3f}\n", count / 1e6 / seconds, messages / seconds);
}

void latency(Link& link, std::uint64_t count) {
    link.send("L");
    const std::string ping(8, '\x01');
    std::vector<double> times;
    times.reserve(count);
    std::uint64_t messages = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        link.send(ping);
        for (std::size_t got = 0; got < ping.size();) got += link.receive(messages);
        times.push_back(seconds_since(sent) * 1e6);
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
    };
    std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f}\n", at(0.5), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "source")
        return source(static_cast<std::uint16_t>(std::stoi(std::string(args[1]))));
    if (args.size() != 3 || (args[1] != "throughput" && args[1] != "latency")) {
        std::fprintf(
            stderr,
            "Usage: screen-peer source <port> | screen-peer <tcp:PORT | ws://...> throughput|latency <count>\n");
        return 2;
    }
    try {
        Link link(args[0]);
        const std::uint64_t count = std::stoull(std::string(args[2]));
        if (args[1] == "throughput") throughput(link, count);
        else latency(link, count);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "screen-peer: the stream ended early (%s)\n", error.what());
        return 1;
    }
    return 0;
}
