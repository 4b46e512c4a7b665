// Reads of a connection's socket that leave it to the poller to say when more has come.
//
// Asio tries each read on the socket at once, unless the read before it found nothing,
// and it learns that only from a read that found nothing: on a connection that waits for
// its peer after every message (a phone between requests, the engine between an answer
// and the next request), that is one system call per message spent on an empty socket.
// Here each read also learns from the kernel how much it left unread (see
// `count_unread`). One that left nothing, not even an end of stream, tells the poller so,
// and the next read waits for the poller's word instead of trying: every socket is
// watched edge-triggered, so any byte or end that comes later brings that word.
#pragma once

#include "gate/http.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/version.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace corvane::gate::wire {

namespace drained {

namespace ad = boost::asio::detail;

// The reactor's operation interface is not Asio's public one: it is the one of the
// Boost that the project builds with.
static_assert(BOOST_ASIO_VERSION == 102600, "written against the reactor of Asio 1.26; look at it again");
static_assert(std::is_same_v<ad::reactor, ad::epoll_reactor>, "written against the epoll reactor");

// Whether the kernel said that the read left nothing unread. It counts an end of stream
// as something left; a socket not asked to count says nothing, and is read as Asio reads.
inline bool nothing_left(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int unread = 0;
            std::memcpy(&unread, CMSG_DATA(c), sizeof unread);
            return unread == 0;
        }
    }
    return false;
}

// The reactor's receive, made as Asio makes its own, with the kernel's count asked for.
template <typename Handler, typename IoExecutor>
class ReceiveOp : public ad::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

    ReceiveOp(ad::socket_type socket, asio::mutable_buffer into, Handler& handler, const IoExecutor& io_ex)
        : ad::reactor_op(boost::system::error_code(), &ReceiveOp::perform, &ReceiveOp::complete),
          socket_(socket),
          into_(into),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    static status perform(ad::reactor_op* base) {
        auto* op = static_cast<ReceiveOp*>(base);
        iovec piece{op->into_.data(), op->into_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        for (;;) {
            msghdr message{};
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(op->socket_, &message, 0);
            if (n > 0) {
                op->ec_ = {};
                op->bytes_transferred_ = static_cast<std::size_t>(n);
                return nothing_left(message) ? done_and_exhausted : done;
            }
            if (n == 0) {
                op->ec_ = asio::error::eof;
                return done_and_exhausted;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
            op->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
            return done;
        }
    }

    static void complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* op = static_cast<ReceiveOp*>(base);
        ptr p = {std::addressof(op->handler_), op, op};
        ad::handler_work<Handler, IoExecutor> work(std::move(op->work_));
        // The handler leaves the operation's memory before it runs: the memory may go back
        // to a recycler that the handler's own next operation takes from.
        ad::binder2<Handler, boost::system::error_code, std::size_t> bound(op->handler_, op->ec_,
                                                                           op->bytes_transferred_);
        p.h = std::addressof(bound.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block fence(ad::fenced_block::half);
            work.complete(bound, bound.handler_);
        }
    }

private:
    ad::socket_type socket_;
    asio::mutable_buffer into_;
    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

// A read given up through its cancellation slot (a phone that left, say).
class Cancellation {
public:
    Cancellation(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, ad::socket_type socket)
        : reactor_(reactor), data_(data), socket_(socket) {}

    void operator()(asio::cancellation_type_t type) {
        if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                       asio::cancellation_type::total))) {
            reactor_->cancel_ops_by_key(socket_, *data_, ad::reactor::read_op, this);
        }
    }

private:
    ad::reactor* reactor_;
    ad::reactor::per_descriptor_data* data_;
    ad::socket_type socket_;
};

// The socket's own state, which Asio keeps in a protected member: reached through a
// pointer to that member, which a class derived from the socket may name.
struct SocketAccess : tcp::socket {
    static auto& implementation(tcp::socket& socket) { return (socket.*(&SocketAccess::impl_)).get_implementation(); }
};

// The reactor of a socket's context, found once per thread and context: a look-up takes
// the service registry's lock. Every context's end is counted, so that one made later at
// the same address is looked up anew.
class ReactorOf final : public asio::execution_context::service {
public:
    using key_type = ReactorOf;
    static inline asio::execution_context::id id;
    static inline std::atomic<std::uint64_t> ends{0};

    explicit ReactorOf(asio::execution_context& context)
        : asio::execution_context::service(context), reactor(asio::use_service<ad::reactor>(context)) {}
    ~ReactorOf() override { ends.fetch_add(1, std::memory_order_release); }

    ad::reactor& reactor;

private:
    void shutdown() override {}
};

inline ad::reactor& reactor_of(const tcp::socket::executor_type& executor) {
    thread_local asio::execution_context* known = nullptr;
    thread_local std::uint64_t known_ends = 0;
    thread_local ad::reactor* reactor = nullptr;
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    const std::uint64_t ends = ReactorOf::ends.load(std::memory_order_acquire);
    if (&context != known || ends != known_ends) {
        reactor = &asio::use_service<ReactorOf>(context).reactor;
        known = &context;
        known_ends = ends;
    }
    return *reactor;
}

struct Initiation {
    template <typename Handler>
    void operator()(Handler&& handler, tcp::socket* socket, asio::mutable_buffer into) const {
        using Op = ReceiveOp<std::decay_t<Handler>, tcp::socket::executor_type>;
        auto& impl = SocketAccess::implementation(*socket);
        const auto executor = socket->get_executor();
        ad::reactor& reactor = reactor_of(executor);
        const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);

        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(impl.socket_, into, handler, executor);
        if (slot.is_connected()) {
            p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
        }
        // An empty buffer would read nothing and wait for nothing: it completes at once.
        if (into.size() == 0 ||
            !((impl.state_ & ad::socket_ops::non_blocking) ||
              ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_))) {
            reactor.post_immediate_completion(p.p, is_continuation);
        } else {
            reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
        }
        p.v = p.p = nullptr;
    }
};

}  // namespace drained

// Asks the kernel to tell each read of `socket` how much it left unread; a kernel that
// cannot leaves the socket's reads as Asio's own.
inline void count_unread(tcp::socket& socket) {
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

// The socket's next bytes, as `async_read_some` gives them: see the top of this file.
template <typename Token>
auto read_some(tcp::socket& socket, asio::mutable_buffer into, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(drained::Initiation{}, token,
                                                                                     &socket, into);
}

// A socket that Beast's readers read with `read_some`.
class DrainedReads {
public:
    using executor_type = tcp::socket::executor_type;

    explicit DrainedReads(tcp::socket& socket) : socket_(socket) {}

    executor_type get_executor() { return socket_.get_executor(); }

    // Into the sequence's first buffer: the flat buffers that the gate reads into prepare
    // one.
    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return read_some(socket_, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)),
                         std::forward<Token>(token));
    }

private:
    tcp::socket& socket_;
};

}  // namespace corvane::gate::wire
