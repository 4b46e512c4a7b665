#include "gate/gate_state.hpp"

#include "paths.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace corvane::gate {
namespace {

std::array<unsigned char, 32> digest(std::string_view text) {
    std::array<unsigned char, 32> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

}  // namespace

GateState::GateState(asio::any_io_executor executor_, GateConfig config)
    : server::Site(std::move(executor_), config.account_size, config.connection_limit),
      data_dir(config.data_dir),
      engine_base("http://127.0.0.1:" + std::to_string(config.engine_port)),
      viewer_dir(config.data_dir / "engine" / "node_modules/@novnc/novnc"),
      pairing_wait(config.pairing_wait),
      consent_wait(config.consent_wait),
      vnc_port(config.vnc_port),
      settings(config.data_dir / paths::kGateFile),
      phones(config.data_dir / paths::kPhonesFile),
      keep_awake(std::move(config.keep_awake)),
      engine(executor, engine_base, std::move(config.engine_password)),
      forwarder(executor, engine_base),
      control_key_set_(!config.control_key.empty()),
      control_digest_(digest(config.control_key)) {}

// File work that is still queued may touch any part of the state: the pool goes first.
GateState::~GateState() { blocking.join(); }

bool GateState::control_key_matches(std::string_view presented) const noexcept {
    // Comparing digests takes the same time whatever the presented key's length and
    // content, so a caller cannot learn the key a byte at a time.
    const auto theirs = digest(presented);
    const bool same = CRYPTO_memcmp(theirs.data(), control_digest_.data(), control_digest_.size()) == 0;
    return control_key_set_ && same;
}

}  // namespace corvane::gate
