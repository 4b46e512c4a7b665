// The page's side of the screen bridge: WebSocket frames as they come off the phone's
// socket, in whatever pieces the network cuts them into. The reader must give the same
// messages, pings and closes however the bytes are split, never read past what it was
// given, and give back exactly what a frame the gate itself would build carries.
#include "gate/websocket.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvane::gate::websocket::MessageReader;
using Kind = MessageReader::Step::Kind;

struct Seen {
    Kind kind;
    std::string payload;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Feeds `bytes` to a fresh reader in pieces of the sizes `cut` gives, the way the bridge
// does: steps are taken while whole frames are there, used bytes are dropped from the front.
template <typename Cut>
std::vector<Seen> read_all(std::string_view bytes, Cut cut) {
    MessageReader reader;
    std::vector<Seen> seen;
    std::vector<char> pending;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t piece = std::min(cut(), bytes.size() - offset);
        pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + piece));
        offset += piece;
        for (;;) {
            const auto step = reader.next(std::span<char>(pending));
            if (step.kind == Kind::more) {
                if (step.needed <= pending.size()) __builtin_trap();  // asked for what it has
                break;
            }
            if (step.consumed > pending.size()) __builtin_trap();
            if (step.kind == Kind::failed) {
                seen.push_back({step.kind, {}});
                return seen;
            }
            if (step.consumed == 0) __builtin_trap();  // a step that uses nothing never ends
            seen.push_back({step.kind, std::string(step.payload)});
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(step.consumed));
        }
    }
    return seen;
}

// A client frame around `payload`, masked with `mask`, built from the gate's own frame head.
std::string client_frame(corvane::gate::websocket::Opcode opcode, std::string_view payload,
                         const unsigned char (&mask)[4]) {
    std::array<unsigned char, corvane::gate::websocket::kMaxHead> head{};
    const std::size_t head_size = corvane::gate::websocket::frame_head(opcode, payload.size(), head);
    head[1] |= 0x80;
    std::string frame(reinterpret_cast<const char*>(head.data()), head_size);
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Whole, then cut by a pattern the input chooses (single bytes included).
    const auto whole = read_all(input, [] { return std::size_t{1} << 30; });
    std::uint32_t state = data[0] | (std::uint32_t{data[1]} << 8) | 1;
    const auto pieces = read_all(input, [&state] {
        state = state * 1103515245u + 12345u;
        return std::size_t{1} + (state >> 16) % 97;
    });
    if (pieces != whole) __builtin_trap();

    // What the gate frames is read back unchanged, as a binary message.
    const unsigned char mask[4] = {data[0], data[1], 0x5a, 0xa5};
    const std::string frame = client_frame(corvane::gate::websocket::Opcode::binary, input, mask);
    const auto back = read_all(frame, [] { return std::size_t{1} << 30; });
    const bool within_limit = input.size() <= corvane::gate::websocket::kFrameLimit;
    if (within_limit && (back.size() != 1 || back[0] != Seen{Kind::message, std::string(input)})) __builtin_trap();
    return 0;
}
