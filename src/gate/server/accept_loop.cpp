// Accepting connections and handing each to a worker of its own.
#include "gate/server/connection.hpp"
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <utility>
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

// An accepted descriptor on its way to its worker: closed if it never gets there.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// One worker as the accept loop sees it: its limit, and the descriptors handed to it that
// it has not taken up yet. At most kInFlight of those from the accept loop: when its worker
// falls behind, the loop waits for it rather than take more descriptors than the limit
// counts.
struct Worker {
    static constexpr std::size_t kInFlight = 16;

    std::shared_ptr<ConnectionLimit> limit;
    std::atomic<std::size_t> in_flight{0};
};

// Where a worker that takes up a descriptor while the accept loop waits for room wakes it.
struct Wake {
    explicit Wake(asio::any_io_executor executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
};

// The workers in turn, and what a hand-over needs to reach the accept loop again.
struct Turn {
    std::vector<std::shared_ptr<Worker>> workers;
    SiteRef site;
    asio::any_io_executor accepting;
    std::weak_ptr<Wake> wake;
};

void hand_over(const std::shared_ptr<const Turn>& turn, std::size_t to, Descriptor descriptor, std::size_t tried);

// On a worker's thread, before its first connection: the records that its poller makes for
// each socket and keeps for reuse are made all at once, for as many sockets as the worker
// will hold, at the start of its heap. Made as connections come, each would sit between
// their memory and keep the heap from going back to the system once they have ended.
void make_poller_records(const asio::any_io_executor& executor, std::size_t count) {
    const int model = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (model < 0) return;
    std::vector<tcp::socket> sockets;
    sockets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::fcntl(model, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        boost::system::error_code ec;
        sockets.emplace_back(executor).assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            break;
        }
    }
    ::close(model);
}

// On the worker's thread: the socket is made there, admitted under its limit (which ends
// another of its connections if it must) and served. A worker that has nothing to end
// (all it serves is kept) passes the newcomer on to the next; only when no worker can take
// it is it turned away.
void take_up(const std::shared_ptr<const Turn>& turn, std::size_t at, Descriptor descriptor, std::size_t tried) {
    const auto& worker = turn->workers[at];
    if (worker->in_flight.fetch_sub(1, std::memory_order_acq_rel) == Worker::kInFlight) {
        // The accept loop may be waiting for this worker: woken on its own thread.
        asio::post(turn->accepting, [wake = turn->wake] {
            if (const auto alive = wake.lock()) alive->timer.cancel();
        });
    }
    auto place = worker->limit->admit();
    if (!place) {
        if (tried + 1 < turn->workers.size()) {
            hand_over(turn, (at + 1) % turn->workers.size(), std::move(descriptor), tried + 1);
        }
        return;
    }
    tcp::socket socket(worker->limit->executor());
    boost::system::error_code ec;
    socket.assign(tcp::v4(), descriptor.release(), ec);
    if (ec) return;
    auto connection = take_up_connection(std::move(socket), turn->site, std::move(*place));
    if (!connection) return;
    asio::co_spawn(worker->limit->executor(), serve_taken_up(std::move(connection)), asio::detached);
}

void hand_over(const std::shared_ptr<const Turn>& turn, std::size_t to, Descriptor descriptor, std::size_t tried) {
    const auto& worker = turn->workers[to];
    worker->in_flight.fetch_add(1, std::memory_order_acq_rel);
    // The connection's own memory, its coroutine's frame first, is taken on its worker's
    // thread: among the records that the worker's poller keeps for reuse (taken here), it
    // would keep the heap from being given back once it ends.
    auto take = [turn, to, descriptor = std::move(descriptor), tried]() mutable {
        take_up(turn, to, std::move(descriptor), tried);
    };
    asio::post(worker->limit->executor(), asio::bind_allocator(hand_over_memory(), std::move(take)));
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
    const auto wake = std::make_shared<Wake>(executor);
    auto spread = std::make_shared<Turn>();
    for (auto& limit : site->connections->spread_over(workers)) {
        spread->workers.push_back(std::make_shared<Worker>());
        spread->workers.back()->limit = std::move(limit);
    }
    spread->site = site;
    spread->accepting = executor;
    spread->wake = wake;
    const std::shared_ptr<const Turn> turn = std::move(spread);
    for (const auto& worker : turn->workers) {
        asio::post(worker->limit->executor(), [worker] {
            make_poller_records(worker->limit->executor(), worker->limit->limit() + Worker::kInFlight);
        });
    }
    std::size_t next = 0;
    asio::steady_timer pause(executor);
    SpareDescriptor spare;
    for (;;) {
        auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, kUseTuple);
        if (wait_error) co_return Error(wait_error.message());
        for (;;) {
            // Newcomers go to the workers in turn, so that nobody can aim at one. A worker
            // that has not taken up what it was handed is waited for: the descriptors in
            // flight stay bounded however far behind it falls.
            const auto& worker = turn->workers[next];
            if (worker->in_flight.load(std::memory_order_acquire) >= Worker::kInFlight) {
                wake->timer.expires_at(asio::steady_timer::time_point::max());
                co_await wake->timer.async_wait(kUseTuple);
                continue;
            }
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
            Descriptor descriptor(fd);
            // Answers go out in more than one write (head, then body pieces as they
            // come): without this each later piece would wait for the peer's ACK.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            hand_over(turn, next, std::move(descriptor), 0);
            next = (next + 1) % turn->workers.size();
        }
    }
}

}  // namespace corvane::gate::server
