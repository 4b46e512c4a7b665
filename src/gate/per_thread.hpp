// The gate's caches per thread and per I/O context, and the one rule they keep.
//
// Each of these saves work that every request would otherwise repeat:
//   - the HTTP date, formatted once a second (answer_writer.cpp, http_date);
//   - the 16 KiB buffers of streamed answers, lent per answer (answer_writer.cpp, ChunkBuffers);
//   - the spare read blocks of request heads (request_parser.cpp, SpareReadBlocks);
//   - the room that bodies nobody reads and lingering refusals drop their bytes into
//     (wire.cpp, dropped_bytes_room);
//   - the last few key digests, known again by a keyed tag (phones.cpp, key_digest);
//   - the SHA-256 context (phones.cpp, sha256_hex);
//   - the phone this thread matched last (phones.cpp, PhoneStore::authenticate);
//   - the engine token as this thread last saw it (engine_session.cpp, current);
//   - the idle engine connections of each I/O context (forward.cpp, ContextPools);
//   - the poller for phones' ends of each I/O context (lookout.cpp, HangUps).
//
// The rule: a per-thread cache holds nothing that belongs to an I/O context, and what it
// remembers of an owner (a phone store, an engine session) it keys by the owner's number
// from `next_owner_number`, never by the owner's address: an owner made later at the same
// address has a new number, so it never sees its predecessor's entry. What does belong to
// an I/O context (sockets, the engine pools) is kept by the context itself, as a service
// (asio::use_service), so that it goes when the context goes and a context made later at
// the same address starts with none.
//
// Workarounds for this compiler (GCC 12) that the code keeps, each with a comment where it is:
//   - it destroys the result of a co_await inside a conditional expression twice, and a
//     temporary of a co_await expression too: such results are taken into a named
//     variable first (answer_writer.cpp), and an initiation awaited in place holds no
//     owner (lookout.cpp, read_end);
//   - a coroutine frame holds everything that lives across any of its waits, and frames
//     of a small size are recycled per thread while larger ones come from the heap's
//     slower paths: request paths keep few waits and few locals across them, and do at
//     once what needs no wait without entering a coroutine (answer_writer.cpp,
//     write_response; lookout.cpp, read_end; router.cpp).
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane::gate {

// A number never given out before in this process, for an owner of entries in per-thread
// caches (see above).
inline std::uint64_t next_owner_number() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace corvane::gate
