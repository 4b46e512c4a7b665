#include "gate/phones.hpp"

#include "bytes.hpp"
#include "fsutil.hpp"
#include "json_util.hpp"
#include "process.hpp"
#include "record_json.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::gate {
namespace {

constexpr std::array<std::string_view, 5> kPhoneFields{"id", "name", "key_sha256", "added_at", "last_seen"};
std::string base64url(const unsigned char* bytes, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += kAlphabet[(n >> 18) & 63];
        text += kAlphabet[(n >> 12) & 63];
        text += kAlphabet[(n >> 6) & 63];
        text += kAlphabet[n & 63];
    }
    if (size - i == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        text += kAlphabet[(n >> 18) & 63];
        text += kAlphabet[(n >> 12) & 63];
    } else if (size - i == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text += kAlphabet[(n >> 18) & 63];
        text += kAlphabet[(n >> 12) & 63];
        text += kAlphabet[(n >> 6) & 63];
    }
    return text;
}

std::optional<std::string> key_from_bearer(std::string_view value) {
    static constexpr std::string_view kScheme = "Bearer ";
    if (!ascii::visible_or_tab(value) || !value.starts_with(kScheme)) return std::nullopt;
    const auto candidate = ascii::trim_blanks(value.substr(kScheme.size()));
    if (!phones::acceptable(candidate)) return std::nullopt;
    return std::string(candidate);
}

// Only the first `token` piece of the query counts, acceptable or not.
std::optional<std::string> key_from_query(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (!phones::names_key_piece(name)) continue;
        std::string candidate = phones::form_decode(value);
        if (!phones::acceptable(candidate)) return std::nullopt;
        return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> key_from_header(std::string_view value) {
    if (!ascii::visible_or_tab(value) || !phones::acceptable(value)) return std::nullopt;
    return std::string(value);
}

std::optional<Phone> read_phone(const json_util::ordered_json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto text = [&](std::string_view name) -> const std::string* {
        const auto found = element.find(name);
        if (found == element.end() || !found->is_string()) return nullptr;
        return &found->get_ref<const std::string&>();
    };
    const std::string* id = text("id");
    const std::string* name = text("name");
    const std::string* key_sha256 = text("key_sha256");
    if (id == nullptr || name == nullptr || key_sha256 == nullptr) return std::nullopt;
    const auto added_at = element.find("added_at");
    if (added_at == element.end() || !added_at->is_number_unsigned()) return std::nullopt;
    Phone phone{*id, *name, *key_sha256, added_at->get<std::uint64_t>(), std::nullopt};
    if (const auto seen = element.find("last_seen"); seen != element.end() && !seen->is_null()) {
        if (!seen->is_number_unsigned()) return std::nullopt;
        phone.last_seen = seen->get<std::uint64_t>();
    }
    return phone;
}

bool same_digest(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A tag of a key under a key of this process's own, drawn at random when first needed:
// what a thread remembers in place of the key itself.
using KeyTag = std::array<unsigned char, crypto_shorthash_siphashx24_BYTES>;

KeyTag key_tag(std::string_view key) {
    static const auto kTagKey = [] {
        if (sodium_init() < 0) {
            std::fputs("The hashing library cannot start.\n", stderr);
            std::abort();
        }
        std::array<unsigned char, crypto_shorthash_siphashx24_KEYBYTES> drawn{};
        bytes::random_fill(drawn);
        return drawn;
    }();
    KeyTag tag{};
    crypto_shorthash_siphashx24(tag.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                kTagKey.data());
    return tag;
}

// The digest of a key, remembered on each thread for the few keys it saw last: a phone
// sends its key with every request, and hashing it each time cost more than all the rest
// of the check. A key is known again by its tag (a keyed hash far cheaper than the
// digest), so that no key stays in memory past its request. Every remembered tag is
// compared, each in constant time. The answer stays valid until the thread's next call.
std::string_view key_digest(std::string_view key) {
    struct Seen {
        bool used = false;
        KeyTag tag{};
        std::string digest;
    };
    thread_local std::array<Seen, 4> seen;
    thread_local std::size_t next = 0;
    const KeyTag tag = key_tag(key);
    const Seen* found = nullptr;
    for (const Seen& entry : seen) {
        const bool same = CRYPTO_memcmp(entry.tag.data(), tag.data(), tag.size()) == 0;
        if (entry.used && same && found == nullptr) found = &entry;
    }
    if (found != nullptr) return found->digest;
    Seen& entry = seen[next];
    next = (next + 1) % seen.size();
    entry.used = true;
    entry.tag = tag;
    entry.digest = phones::sha256_hex(key);
    return entry.digest;
}

}  // namespace

namespace phones {

std::string serialize(const std::vector<Phone>& list) {
    auto array = json_util::ordered_json::array();
    for (const Phone& phone : list) {
        json_util::ordered_json object = json_util::ordered_json::object();
        object["id"] = phone.id;
        object["name"] = phone.name;
        object["key_sha256"] = phone.key_sha256;
        object["added_at"] = phone.added_at;
        object["last_seen"] = phone.last_seen ? json_util::ordered_json(*phone.last_seen) : json_util::ordered_json();
        array.push_back(std::move(object));
    }
    return json_util::dump_indented(array);
}

std::optional<std::vector<Phone>> parse(std::string_view text) {
    auto value = record_json::parse(text, kPhoneFields, 2);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<Phone> list;
    list.reserve(value->size());
    for (const auto& element : *value) {
        auto phone = read_phone(element);
        if (!phone) return std::nullopt;
        list.push_back(std::move(*phone));
    }
    return list;
}

std::string sha256_hex(std::string_view bytes) {
    // Every request of a phone is hashed: the digest is looked up once and each thread
    // keeps its context, as finding the digest by name and building a context cost
    // several times what hashing a key does.
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // The context is each thread's scratch space, set up afresh for every digest: a workspace,
    // not a constant, though the pointer to it never changes.
    // NOLINTNEXTLINE(readability-identifier-naming)
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                       &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (kSha256 == nullptr || !context || EVP_DigestInit_ex2(context.get(), kSha256, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        // Only a broken crypto library fails here; a gate that cannot hash cannot check keys.
        std::fputs("SHA-256 is not available.\n", stderr);
        std::abort();
    }
    return bytes::to_hex(std::span<const unsigned char>(digest, size));
}

std::string new_key() {
    unsigned char drawn[32];
    bytes::random_fill(drawn);
    std::string key(kPhoneKeyPrefix);
    key += base64url(drawn, sizeof drawn);
    return key;
}

std::string random_id() { return bytes::random_hex(8); }

bool acceptable(std::string_view candidate) noexcept {
    return candidate.size() >= 4 && candidate.starts_with(kPhoneKeyPrefix);
}

bool names_key_piece(std::string_view name) {
    // Only a name with an escape or a plus can decode to anything but itself.
    if (name.find_first_of("%+") == std::string_view::npos) return name == "token";
    return form_decode(name) == "token";
}

std::string form_decode(std::string_view text) {
    std::string decoded = bytes::percent_decode(text, bytes::Plus::space);
    if (json_util::is_valid_utf8(decoded)) return decoded;
    return process::lossy_utf8(decoded);
}

std::optional<std::string> find_key(const KeySources& sources) {
    if (sources.authorization) {
        if (auto key = key_from_bearer(*sources.authorization)) return key;
    }
    if (auto key = key_from_query(sources.target)) return key;
    if (sources.x_corvane_key) return key_from_header(*sources.x_corvane_key);
    return std::nullopt;
}

}  // namespace phones

PhoneStore::PhoneStore(std::filesystem::path file) : file_(std::move(file)) {
    if (auto text = fsutil::read_file(file_)) {
        if (auto list = phones::parse(*text)) {
            list_ = std::move(*list);
        } else {
            damaged_ = true;
        }
    } else {
        damaged_ = fsutil::exists(file_);
    }
    for (const Phone& phone : list_) {
        if (phone.last_seen) last_written_.insert_or_assign(phone.id, *phone.last_seen);
    }
}

Status PhoneStore::save_current() {
    std::string text;
    bool damaged = false;
    {
        const std::lock_guard guard(value_lock_);
        text = phones::serialize(list_);
        damaged = damaged_;
        flush_due_.store(false);  // this write carries every last_seen noted so far
    }
    if (damaged) {
        // The file we could not read may still hold phones someone wants back.
        TRY(fsutil::move_aside(file_));
        const std::lock_guard guard(value_lock_);
        damaged_ = false;
    }
    // The error is the file's own text: the control API shows it as it stands.
    return fsutil::write_atomic(file_, text);
}

Result<PhoneStore::Added> PhoneStore::add(std::string name, std::uint64_t now) {
    Added added{phones::new_key(), phones::random_id()};
    const std::string digest = phones::sha256_hex(added.key);
    const std::lock_guard writing(write_lock_);
    {
        const std::lock_guard guard(value_lock_);
        list_.push_back(Phone{added.id, std::move(name), digest, now, std::nullopt});
        generation_.fetch_add(1, std::memory_order_release);
    }
    if (auto saved = save_current(); !saved) {
        // Nobody will ever hold this key: a phone that cannot be saved is not paired.
        const std::lock_guard guard(value_lock_);
        std::erase_if(list_, [&](const Phone& p) { return p.id == added.id && p.key_sha256 == digest; });
        generation_.fetch_add(1, std::memory_order_release);
        return std::unexpected(saved.error());
    }
    return added;
}

PhoneStore::Removal PhoneStore::remove(std::string_view id, const std::function<void(std::string_view)>& while_locked) {
    const std::lock_guard writing(write_lock_);
    {
        const std::lock_guard guard(value_lock_);
        if (std::erase_if(list_, [&](const Phone& p) { return p.id == id; }) == 0) return {};
        generation_.fetch_add(1, std::memory_order_release);
        if (const auto found = last_written_.find(id); found != last_written_.end()) last_written_.erase(found);
        if (while_locked) while_locked(id);
    }
    return {true, save_current()};
}

std::vector<PhoneInfo> PhoneStore::snapshot() const {
    const std::lock_guard guard(value_lock_);
    std::vector<PhoneInfo> list;
    list.reserve(list_.size());
    for (const Phone& phone : list_) list.push_back({phone.id, phone.name, phone.added_at, phone.last_seen});
    return list;
}

std::optional<std::string> PhoneStore::authenticate(std::string_view key, std::uint64_t now) {
    const std::string_view digest = key_digest(key);
    // The phone this thread matched last, within the same second and while no phone was
    // added or removed since: its last_seen says this second already, and nothing else
    // would change. A busy phone's requests then take no lock that every thread contends
    // for. A removal changes the generation before it returns, so a removed key is never
    // let in after it.
    struct Matched {
        std::uint64_t store = 0;
        std::uint64_t generation = 0;
        std::uint64_t second = 0;
        std::string digest;
        std::string id;
    };
    thread_local Matched last;
    if (last.store == id_ && last.second == now && last.generation == generation_.load(std::memory_order_acquire) &&
        same_digest(last.digest, digest)) {
        return last.id;
    }

    const std::lock_guard guard(value_lock_);
    // Every stored digest is compared, each in constant time, so the answer's timing tells
    // nothing about how close a guess came.
    Phone* match = nullptr;
    for (Phone& phone : list_) {
        if (same_digest(phone.key_sha256, digest) && match == nullptr) match = &phone;
    }
    if (match == nullptr) return std::nullopt;
    match->last_seen = now;
    const auto written = last_written_.find(match->id);
    // A clock that went back counts as no time passed.
    const bool recent = written != last_written_.end() && (now < written->second || now - written->second < 60);
    if (!recent) {
        last_written_.insert_or_assign(match->id, now);
        flush_due_.store(true);
    }
    last.store = id_;
    last.generation = generation_.load(std::memory_order_relaxed);
    last.second = now;
    last.digest.assign(digest);
    last.id = match->id;
    return match->id;
}

std::optional<std::string> PhoneStore::authenticate(const phones::KeySources& sources, std::uint64_t now) {
    const auto key = phones::find_key(sources);
    if (!key) return std::nullopt;
    return authenticate(*key, now);
}

bool PhoneStore::knows(const phones::KeySources& sources) const {
    const auto key = phones::find_key(sources);
    if (!key) return false;
    const std::string_view digest = key_digest(*key);
    const std::lock_guard guard(value_lock_);
    bool found = false;
    for (const Phone& phone : list_) found = same_digest(phone.key_sha256, digest) || found;
    return found;
}

bool PhoneStore::flush_due() const { return flush_due_.load(); }

Status PhoneStore::flush_last_seen() {
    const std::lock_guard writing(write_lock_);
    {
        const std::lock_guard guard(value_lock_);
        if (!flush_due_.load()) return {};
    }
    return save_current();
}

}  // namespace corvane::gate
