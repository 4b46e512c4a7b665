// Accepting connections and handing each to a worker of its own.
#include "gate/server/server.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory_resource>
#include <vector>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;

// The hand-over of an accepted connection to its worker takes its memory from a pool of
// its own: taken from the accepting thread's heap, it would leave a hole between each two
// of the records that the workers' pollers keep there for reuse, and those holes could
// never be given back.
std::pmr::polymorphic_allocator<std::byte> hand_over_memory() {
    static std::pmr::synchronized_pool_resource pool;
    return &pool;
}

bool is_transient_accept_error(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:  // a firewall refused this one connection
            return true;
        default: return false;
    }
}

bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// One descriptor kept back for the moment the gate has none left. With it the accept loop
// can still take a pending connection and close it at once: its client hears no at once
// instead of waiting in the kernel's queue for as long as the shortage lasts, and the loop
// serves again as soon as any descriptor comes back. (Ending the gate instead would cut
// every phone's open connections, and a flood of connections could end it again and again.)
class SpareDescriptor {
public:
    SpareDescriptor() { open(); }
    ~SpareDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // Takes one pending connection from `listener` in the spare's place and closes it;
    // answers 0 when one was turned away, else the accept's error (EAGAIN: none pending).
    int turn_away(int listener) {
        if (fd_ < 0) open();
        if (fd_ < 0) return EMFILE;
        ::close(fd_);
        fd_ = -1;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        open();
        return error;
    }

private:
    void open() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    int fd_ = -1;
};

}  // namespace

Result<tcp::acceptor> listen(asio::any_io_executor executor, std::uint16_t port) {
    const auto taken = [port](int error) {
        return fail("Port " + std::to_string(port) + " is taken: " + os_error_text(error));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return taken(errno);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        const int error = errno;
        ::close(fd);
        return taken(error);
    }
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("Port " + std::to_string(port) + " is taken: " + ec.message());
    }
    return acceptor;
}

asio::awaitable<Error> accept_loop(tcp::acceptor& listener, SiteRef site,
                                   std::span<const asio::any_io_executor> workers) {
    const auto executor = co_await asio::this_coro::executor;
    const std::vector<asio::any_io_executor> own{executor};
    if (workers.empty()) workers = own;
    std::size_t next = 0;
    asio::steady_timer pause(executor);
    SpareDescriptor spare;
    for (;;) {
        auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, kUseTuple);
        if (wait_error) co_return Error(wait_error.message());
        for (;;) {
            // accept4 makes the socket close-on-exec at once: the gate starts children.
            const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                if (is_transient_accept_error(error)) continue;
                if (is_resource_shortage(error)) {
                    // Out of descriptors: pending connections are turned away one by one
                    // while the spare allows; the connections already served go on.
                    if (error == EMFILE || error == ENFILE) {
                        const int turned = spare.turn_away(listener.native_handle());
                        if (turned == 0 || is_transient_accept_error(turned)) continue;
                        if (turned == EAGAIN || turned == EWOULDBLOCK) break;
                    }
                    // Out of memory, or of the spare too, for a moment: new connections
                    // wait in the kernel's queue until some end.
                    pause.expires_after(50ms);
                    co_await pause.async_wait(kUseTuple);
                    break;
                }
                co_return Error(os_error_text(error));
            }
            // Answers go out in more than one write (head, then body pieces as they
            // come): without this each later piece would wait for the peer's ACK.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const auto& worker = workers[next];
            auto place = site->connections->admit(worker);
            if (!place) {
                ::close(fd);
                continue;
            }
            next = (next + 1) % workers.size();
            tcp::socket socket(worker);
            boost::system::error_code ec;
            socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                co_return Error(ec.message());
            }
            // The connection's own memory, its coroutine's frame first, is taken on its
            // worker's thread: among the records that the worker's poller keeps for reuse
            // (taken here), it would keep the heap from being given back once it ends.
            auto serve = [worker, socket = std::move(socket), site, place = std::move(*place)]() mutable {
                asio::co_spawn(worker, serve_connection(std::move(socket), std::move(site), std::move(place)),
                               asio::detached);
            };
            asio::post(worker, asio::bind_allocator(hand_over_memory(), std::move(serve)));
        }
    }
}

}  // namespace corvane::gate::server
