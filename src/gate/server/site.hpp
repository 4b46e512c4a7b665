// What the server serves, and what all of its connections share.
#pragma once

#include "gate/server/accounts.hpp"
#include "gate/server/connection_limit.hpp"
#include "gate/server/http.hpp"
#include "gate/server/incoming.hpp"
#include "gate/server/offered_keys.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>

namespace corvane::gate::server {

// The site behind the server, which answers each request and knows the keys, with what
// every connection shares: the accounts it is charged to, the limit on how many are open
// at once, the heap's trim and the pool that blocking work runs on. Built once and held,
// by reference counting, by the accept loop and every connection.
class Site : public std::enable_shared_from_this<Site> {
public:
    Site(asio::any_io_executor executor, std::size_t account_size, std::size_t connection_limit);
    virtual ~Site() = default;
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // The answer to a request whose head is read; its body is still on the connection.
    virtual asio::awaitable<Response> answer(Incoming& request) = 0;
    // Whether `keys` holds a paired phone's key or the control key: a connection that
    // offers one is charged to the phones' account, never to the outsiders'.
    virtual bool knows_key(const OfferedKeys& keys) const = 0;

    // Gives the heap back to the system on the blocking pool, at once or when the trim
    // interval allows (see HeapTrim).
    void trim_memory_soon();

    const asio::any_io_executor executor;
    // What connections hold beyond their own: of those that carry a paired phone's key
    // or the control key, and of all others.
    MemoryAccount phones_account;
    MemoryAccount outsiders_account;
    // The connections open at once, spread over the workers that serve them, each
    // worker's ended there to make room (see ConnectionLimit).
    const std::shared_ptr<Connections> connections;
    HeapTrim trim;
    // File reads and writes and the heap's trim run here, never on the runtime's threads.
    static constexpr std::size_t kBlockingThreads = 2;
    asio::thread_pool blocking{kBlockingThreads};
};

using SiteRef = std::shared_ptr<Site>;

}  // namespace corvane::gate::server
