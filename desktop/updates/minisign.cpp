/*
 * Reads minisign public keys and signatures and checks them with libsodium's Ed25519. A key or
 * signature text is taken as it stands when it starts with the untrusted comment, and is
 * base64-decoded first otherwise. Both carry a two-byte algorithm and an eight-byte key id before
 * the key or signature. verify_trusted_comment checks only the global signature over signature
 * plus trusted comment, so it can run before any download. verify also checks the file, by its
 * BLAKE2b-512 digest for the prehashed form or by its whole contents for the legacy one.
 */
#include "updates/minisign.hpp"

#include "bytes.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace corvane::desktop::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    // sodium_init runs once, on the first call; it returns 1 when the library was already
    // initialised, which counts as ready too.
    static const bool kReady = sodium_init() >= 0;
    return kReady;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Decoded bytes are never more than the text's length, so this buffer always fits; the result
    // is cut to what was decoded.
    std::vector<std::uint8_t> bytes(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The file's text: as it stands when it begins like a minisign file, else decoded.
std::optional<std::string> file_text(std::string_view text) {
    if (text.starts_with(kUntrusted)) return std::string(text);
    auto decoded = from_base64(text);
    if (!decoded) return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& into, const std::uint8_t* from) {
    std::copy_n(from, N, into.begin());
}

Status check_file_signature(const PublicKey& key, const std::filesystem::path& file, const Signature& signature);

// The trusted comment is signed together with the signature, so it cannot be swapped.
Status check_global_signature(const PublicKey& key, const Signature& signature) {
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
        0) {
        return fail("the update's trusted comment doesn't match its signature");
    }
    return {};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    const auto invalid = fail("the update key isn't a minisign public key");
    if (!sodium_ready()) return fail("the signature library didn't start");
    std::string whole;
    std::string_view key_line = text;
    // A text of exactly 56 characters is taken as the key line itself, that being the base64
    // length of the 42 decoded bytes; anything else not starting with the comment is decoded as a
    // base64 .pub file.
    if (!text.starts_with(kUntrusted) && text.size() != 56) {
        auto decoded = file_text(text);
        if (!decoded) return invalid;
        whole = std::move(*decoded);
        text = whole;
    }
    if (text.starts_with(kUntrusted)) {
        const auto lines = text::lines(text);
        if (lines.size() < 2) return invalid;
        key_line = lines[1];
    }
    const auto bytes = from_base64(key_line);
    // 42 bytes: the algorithm "Ed", an 8-byte key id at offset 2 and the 32-byte public key at
    // offset 10.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return invalid;
    PublicKey key;
    copy_into(key.key_id, bytes->data() + 2);
    copy_into(key.key, bytes->data() + 10);
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    const auto invalid = fail("the update's signature can't be read");
    if (!sodium_ready()) return fail("the signature library didn't start");
    const auto whole = file_text(text);
    if (!whole) return invalid;
    const auto lines = text::lines(*whole);
    // The four lines in order: untrusted comment, signature, trusted comment, global signature.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return invalid;
    const auto main = from_base64(lines[1]);
    const auto global = from_base64(lines[3]);
    // 74 bytes is 2 for the algorithm, 8 for the key id and 64 for the signature; the global
    // signature is 64 bytes alone.
    if (!main || main->size() != 74 || !global || global->size() != 64) return invalid;
    Signature signature;
    const std::string_view algorithm(reinterpret_cast<const char*>(main->data()), 2);
    // "ED" means the signature covers the file's BLAKE2b digest, and "Ed" means it covers the file
    // itself.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return invalid;
    }
    copy_into(signature.key_id, main->data() + 2);
    copy_into(signature.signature, main->data() + 10);
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(signature.global_signature, global->data());
    return signature;
}

Status verify(const PublicKey& key, const std::filesystem::path& file, const Signature& signature) {
    if (!sodium_ready()) return fail("the signature library didn't start");
    // Comparing key ids first gives a clearer error for another key; the signatures are still
    // checked against the key itself.
    if (signature.key_id != key.key_id) return fail("the update isn't signed with Corvane's key");
    TRY(check_file_signature(key, file, signature));
    return check_global_signature(key, signature);
}

Status verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    if (!sodium_ready()) return fail("the signature library didn't start");
    if (signature.key_id != key.key_id) return fail("the update isn't signed with Corvane's key");
    return check_global_signature(key, signature);
}

namespace {

std::unexpected<Error> read_error() { return fail("the download can't be read: " + os_error_text(errno)); }

// BLAKE2b-512 of the whole file, read in pieces.
Result<std::array<std::uint8_t, 64>> blake2b(int fd) {
    crypto_generichash_state state;
    // No key and a 64-byte output; the read loop starts at the descriptor's offset, which is the
    // file's start because it was just opened.
    crypto_generichash_init(&state, nullptr, 0, 64);
    std::vector<std::uint8_t> buffer(64u << 10);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; any other error fails the whole check.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_error();
        if (n == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

// The legacy form signs the file itself: it is mapped rather than read into memory.
bool legacy_signature_holds(const PublicKey& key, int fd, const Signature& signature, std::size_t size) {
    // mmap with length zero fails, so an empty file is verified directly as an empty message.
    if (size == 0) {
        return crypto_sign_verify_detached(signature.signature.data(), nullptr, 0, key.key.data()) == 0;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return false;
    const bool holds = crypto_sign_verify_detached(signature.signature.data(), static_cast<const std::uint8_t*>(mapped),
                                                   size, key.key.data()) == 0;
    ::munmap(mapped, size);
    return holds;
}

Status check_file_signature(const PublicKey& key, const std::filesystem::path& file, const Signature& signature) {
    bytes::Fd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.get() < 0) return read_error();
    bool holds = false;
    if (signature.prehashed) {
        const auto digest = TRY(blake2b(opened.get()));
        holds =
            crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
    } else {
        struct stat info {};
        if (::fstat(opened.get(), &info) != 0) return read_error();
        holds = legacy_signature_holds(key, opened.get(), signature, static_cast<std::size_t>(info.st_size));
    }
    if (!holds) return fail("the update's signature doesn't match the download");
    return {};
}

}  // namespace
}  // namespace corvane::desktop::updates
