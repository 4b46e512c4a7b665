// The server side of WebSocket framing as the screen bridge needs it: the handshake's
// accept value, the frames the gate writes, and the page's frames read back into whole
// messages. Plain functions on bytes; the bridge owns the sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::gate::websocket {

// A single frame from the page may carry up to 16 MiB, a whole message up to 64 MiB.
inline constexpr std::uint64_t kFrameLimit = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMessageLimit = 64 * 1024 * 1024;
// The largest head a server frame can have: two bytes and a 64-bit length.
inline constexpr std::size_t kMaxHead = 10;

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// The sec-websocket-accept value for a client's key: Base64 of the SHA-1 of the key's
// bytes followed by the protocol's fixed GUID.
std::string accept_value(std::string_view key);

// Whether a sec-websocket-protocol value offers "binary": visible ASCII and tabs only,
// one item exactly "binary" once split at commas and trimmed.
bool offers_binary(std::string_view protocols) noexcept;

// Writes the head of an unmasked, final frame carrying `length` bytes; answers its size.
std::size_t frame_head(Opcode opcode, std::uint64_t length, std::span<unsigned char, kMaxHead> out) noexcept;

// A Close frame without a status code.
inline constexpr std::array<unsigned char, 2> kBareClose{0x88, 0x00};

// Turns the page's frames into messages. Fed the bytes received and not yet used, it
// answers one step at a time; a payload it answers stays valid until the next call.
class MessageReader {
public:
    struct Step {
        enum class Kind {
            more,     // the next frame is not complete: `needed` bytes from the start of the input
            message,  // a whole text or binary message in `payload`
            ping,     // `payload` is to be sent back in a pong
            close,    // the page closes
            skip,     // a frame with nothing to do (a pong, a fragment of a message)
            failed,   // a protocol violation or a limit passed: the connection is done
        } kind = Kind::more;
        std::string_view payload;
        std::size_t consumed = 0;  // input bytes this step used up
        std::size_t needed = 0;
    };

    // Unmasks the next frame in place when it has arrived whole.
    Step next(std::span<char> input);

    // The message answered last has been used: the room that a large one took goes back
    // now, not when the next frame comes, which may be long after.
    void message_used();

    // The room kept for joining fragments once a message has been answered: as much as
    // ordinary messages take, so that one large message is not held for the bridge's life.
    static constexpr std::size_t kKeptRoom = 128 * 1024;
    // The room held for joining fragments now.
    std::size_t held() const noexcept { return fragments_.capacity(); }

private:
    std::string fragments_;
    bool in_message_ = false;
    bool text_ = false;
    bool delivered_ = false;  // fragments_ was last answered as a message
};

}  // namespace corvane::gate::websocket
