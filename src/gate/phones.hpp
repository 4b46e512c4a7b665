// Paired phones: the phone keys, phones.json and the store the gate keeps in memory.
// The gate never keeps a phone key, only its SHA-256; a phone proves itself on every
// request by presenting the key.
#pragma once

#include "control_api.hpp"
#include "error.hpp"
#include "gate/per_thread.hpp"
#include "gate/server/offered_keys.hpp"
#include "phone_key.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gate {

struct Phone {
    std::string id;          // 16 lower-case hex digits
    std::string name;
    std::string key_sha256;  // 64 lower-case hex digits
    std::uint64_t added_at = 0;
    std::optional<std::uint64_t> last_seen;

    friend bool operator==(const Phone&, const Phone&) = default;
};

namespace phones {

// The phones' list as the control API answers it, defined once with the client's side.
using control_api::info_json;

// The text of phones.json: an indented array in store order, "[]" when empty, no final
// line break.
std::string serialize(const std::vector<Phone>& list);

// Strict reading of phones.json's text: nothing when anything in it is wrong.
std::optional<std::vector<Phone>> parse(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// A fresh phone key: the prefix and 32 secure random bytes in unpadded URL-safe base64
// (47 characters). A failing random source stops the program rather than weaken a key.
std::string new_key();

// 16 lower-case hex digits from 8 secure random bytes (phone and pairing request ids).
std::string random_id();

// Whether a presented text may be a phone key at all (worth hashing and looking up).
bool acceptable(std::string_view candidate) noexcept;

// application/x-www-form-urlencoded decoding: "+" is a space, "%" and two hex digits
// that byte; the result is valid UTF-8 (invalid sequences replaced).
std::string form_decode(std::string_view text);

// Whether a query piece with this name (the bytes before its first "=", as received)
// carries a phone key: its name, form-decoded, is `token`. The one rule by which the key
// is found and by which it is kept from the engine, so that no spelling of the name carries
// a key past the gate.
bool names_key_piece(std::string_view name);

using server::KeySources;

// The candidate key of a request: the Authorization bearer, else the first `token`
// query piece, else x-corvane-key; nothing when none of them offers an acceptable one.
std::optional<std::string> find_key(const KeySources& sources);

}  // namespace phones

// The paired phones of a running gate. Thread-safe; every operation takes the phones
// lock for a short step only. File writes are ordered by a lock of their own and never
// happen on a phone request's path: authentication only notes in memory that
// last_seen is due to be written, and flush_last_seen writes it.
class PhoneStore {
public:
    struct Added {
        std::string key;  // handed to the phone once, never stored
        std::string id;
    };

    // What a removal did. It is read where the removal is made: a failed write leaves the
    // phone in phones.json, to come back with the next start. [[nodiscard]] refuses a call
    // that drops it, but a value carried on through a co_await escapes that check when the
    // co_await's value is dropped; so it is neither copied nor moved.
    struct [[nodiscard]] Removal {
        Removal() = default;
        Removal(bool found, Status saved) : found(found), saved(std::move(saved)) {}
        Removal(const Removal&) = delete;
        Removal& operator=(const Removal&) = delete;

        bool found = false;
        // The write of phones.json when a phone was taken out. The phone is gone from
        // memory either way: its key must stop working even when the disk refuses.
        Status saved;
    };

    // Reads phones.json. A file that is there but cannot be read is kept: it is moved
    // aside as "phones.json.damaged" before the first write replaces it.
    explicit PhoneStore(std::filesystem::path file);

    PhoneStore(const PhoneStore&) = delete;
    PhoneStore& operator=(const PhoneStore&) = delete;

    // Pairs a phone: makes its key and id and saves phones.json. When the save fails the
    // phone is taken out again (its key would reach nobody) and the error is returned.
    Result<Added> add(std::string name, std::uint64_t now);

    // Unpairs every phone with that id. `while_locked`, when given, runs after the phone
    // left the list and before the phones lock is released (the server cuts the phone's
    // tunnels there, so that no request of the removed phone slips in between); it must
    // not call back into the store.
    Removal remove(std::string_view id, const std::function<void(std::string_view)>& while_locked = {});

    std::vector<PhoneInfo> snapshot() const;

    // The id of the paired phone whose key this is, after noting that it was seen now;
    // nothing for a key no phone has. The key is hashed before the lock is taken.
    std::optional<std::string> authenticate(std::string_view key, std::uint64_t now);
    // The same for a request's key sources; nothing without an acceptable candidate.
    std::optional<std::string> authenticate(const phones::KeySources& sources, std::uint64_t now);
    // Whether the key that `authenticate` would take from the sources is a paired phone's,
    // without noting that the phone was seen.
    bool knows(const phones::KeySources& sources) const;

    // Whether an authentication made a write of last_seen due.
    bool flush_due() const;
    // Writes phones.json when an authentication made that due (at most once a minute per
    // phone); does nothing otherwise. For a timer of the server, off the request path.
    Status flush_last_seen();

    const std::filesystem::path& path() const noexcept { return file_; }

private:
    // Writes the list as it is now. Call with write_lock_ held and value_lock_ not held.
    Status save_current();

    const std::filesystem::path file_;
    std::mutex write_lock_;  // orders whole-file writes; taken before value_lock_
    mutable std::mutex value_lock_;
    std::vector<Phone> list_;
    // phone id -> the second whose authentication last caused a write of last_seen
    std::map<std::string, std::uint64_t, std::less<>> last_written_;
    // Set and cleared under value_lock_; read without it on every request.
    std::atomic<bool> flush_due_{false};
    bool damaged_ = false;  // the file on disk could not be read and is not ours to overwrite
    // Counts the changes of `list_`, each made under value_lock_, so that a thread may
    // trust the match it made last while the list it was made on stands.
    std::atomic<std::uint64_t> generation_{0};
    // Tells stores apart in the threads' remembered matches (see per_thread.hpp).
    const std::uint64_t id_ = next_owner_number();
};

}  // namespace corvane::gate
