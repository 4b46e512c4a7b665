/*
 * Implements the server side of WebSocket: the handshake's accept value, the check for a "binary"
 * subprotocol, the head of each frame sent, and `MessageReader`, which checks, unmasks and
 * reassembles the client's frames. `next` is handed the bytes read so far and answers how many it
 * needs, how many one frame used, and what kind of frame it was. The payload of a reassembled
 * message points into the reader's own buffer and stays valid only until the next call.
 */
#include "gate/websocket.hpp"

#include "bytes.hpp"
#include "json_util.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace corvane::gate::websocket {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A control frame is final and carries at most 125 bytes.
constexpr std::uint64_t kControlLimit = 125;

}  // namespace

// The key is joined with the fixed value, hashed with SHA-1 and base64-encoded; the 20-byte digest
// gives 4 * 7 = 28 characters.
std::string accept_value(std::string_view key) {
    std::string input(key);
    input += kAcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
        // Only a broken crypto library fails here; no handshake could ever succeed.
        std::fputs("SHA-1 is not available.\n", stderr);
        std::abort();
    }
    std::string out(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Entries are split on commas and trimmed, so "chat, binary" matches on its second entry.
bool offers_binary(std::string_view protocols) noexcept {
    if (!ascii::visible_or_tab(protocols)) return false;
    for (;;) {
        const auto comma = protocols.find(',');
        if (ascii::trim_blanks(protocols.substr(0, comma)) == "binary") return true;
        if (comma == std::string_view::npos) return false;
        protocols.remove_prefix(comma + 1);
    }
}

// Frames sent are always final and unmasked. A length of 300 becomes 126 followed by 0x01 0x2c,
// four bytes of head in all.
std::size_t frame_head(Opcode opcode, std::uint64_t length, std::span<unsigned char, kMaxHead> out) noexcept {
    out[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(opcode));
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    return 10;
}

void MessageReader::message_used() {
    if (!delivered_) return;
    // A buffer grown past `kKeptRoom` is freed outright, not just emptied.
    if (fragments_.capacity() > kKeptRoom) {
        std::string().swap(fragments_);
    } else {
        fragments_.clear();
    }
    delivered_ = false;
}

MessageReader::Step MessageReader::next(std::span<char> input) {
    using Kind = Step::Kind;
    const auto failed = [] {
        Step step;
        step.kind = Kind::failed;
        return step;
    };
    // Releases the message delivered by the previous call.
    message_used();
    const auto byte = [&input](std::size_t i) { return static_cast<unsigned char>(input[i]); };
    Step step;
    if (input.size() < 2) {
        step.needed = 2;
        return step;
    }
    const bool fin = (byte(0) & 0x80) != 0;
    const unsigned opcode = byte(0) & 0x0f;
    // No extension was agreed, so no reserved bit may be set; a client must mask.
    if ((byte(0) & 0x70) != 0 || (byte(1) & 0x80) == 0) return failed();

    // Extended lengths take 2 or 8 more bytes and the mask 4, so a length field of 126 gives a
    // head of 8 bytes.
    std::size_t head = 2;
    std::uint64_t length = byte(1) & 0x7f;
    if (length == 126) {
        head = 4;
    } else if (length == 127) {
        head = 10;
    }
    head += 4;  // the mask
    if (input.size() < head) {
        step.needed = head;
        return step;
    }
    if (length == 126) {
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
    } else if (length == 127) {
        length = 0;
        for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
    }

    const bool control = (opcode & 0x8) != 0;
    if (control) {
        if (!fin || length > kControlLimit) return failed();
        if (opcode != 0x8 && opcode != 0x9 && opcode != 0xa) return failed();
    } else {
        if (opcode > 0x2 || length > kFrameLimit) return failed();
        const bool continuation = opcode == 0x0;
        if (continuation != in_message_) return failed();
        // The running total is checked before the payload arrives, so an oversized message fails
        // early.
        if (fragments_.size() + length > kMessageLimit) return failed();
    }
    const std::size_t total = head + static_cast<std::size_t>(length);
    if (input.size() < total) {
        step.needed = total;
        return step;
    }

    // Unmasking happens in place, and only once the whole frame is present, so no byte is ever
    // unmasked twice.
    const unsigned char* mask = reinterpret_cast<const unsigned char*>(input.data()) + head - 4;
    char* payload = input.data() + head;
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    step.consumed = total;
    const std::string_view bytes(payload, static_cast<std::size_t>(length));

    if (control) {
        // Pong frames are answered as `skip`.
        step.kind = opcode == 0x8 ? Kind::close : opcode == 0x9 ? Kind::ping : Kind::skip;
        step.payload = bytes;
        return step;
    }
    // Continuation frames keep the type set by their message's first frame.
    if (opcode != 0x0) text_ = opcode == 0x1;
    // An unfragmented message is answered as a view into the input, with no copy.
    if (fin && !in_message_) {
        step.payload = bytes;
    } else {
        fragments_.append(bytes);
        in_message_ = !fin;
        if (!fin) {
            step.kind = Kind::skip;
            return step;
        }
        step.payload = fragments_;
        delivered_ = true;
    }
    // UTF-8 is checked over the whole message, so a character split across fragments still passes.
    if (text_ && !json_util::is_valid_utf8(step.payload)) return failed();
    step.kind = Kind::message;
    return step;
}

}  // namespace corvane::gate::websocket
