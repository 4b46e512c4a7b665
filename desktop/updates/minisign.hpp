// Minisign signatures, checked with libsodium: the key id, the Ed25519 signature of the
// file (prehashed with BLAKE2b-512, "ED", or over the file itself, the legacy "Ed") and the
// global signature that binds the trusted comment to it. Nothing is accepted unless all
// three hold.
#pragma once

#include "error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::desktop::updates {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// A public key as a minisign .pub file, as that file in base64 (the build setting's form)
// or as the bare key line.
Result<PublicKey> parse_public_key(std::string_view text);

// A signature as a minisign .minisig file, or as that file in base64 (the feed's form).
Result<Signature> parse_signature(std::string_view text);

// Whether `file` is signed by `key`. The error says which check failed.
Status verify(const PublicKey& key, const std::filesystem::path& file, const Signature& signature);

// Whether the signature is `key`'s and its trusted comment is the one signed with it: the
// key id and the global signature, without the file. What the comment says can be
// trusted, and acted on before anything is downloaded, only once this holds.
Status verify_trusted_comment(const PublicKey& key, const Signature& signature);

}  // namespace corvane::desktop::updates
