// The phone step and the pairing prompt: a fresh pairing code with its link and picture,
// the gate's phones and waiting requests, and the decisions on them.
#include "app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/qr_svg.hpp"
#include "ids.hpp"
#include "platform.hpp"

namespace corvane::desktop::commands {
namespace {

// The gate's code as the user reads it: eight characters as two groups of four.
std::string display_code(const std::string& code) {
    if (code.size() != 8) return code;
    return code.substr(0, 4) + "-" + code.substr(4);
}

}  // namespace

Answer phone_code(Handle& handle, const Args&) {
    const auto hostname = state_copy(handle).hostname;
    if (!hostname) return fail("Get this computer's address first.");
    auto client = TRY(gate_client(handle));
    auto reply = TRY(gate_client::request(client, "POST", control_api::kCodeRoute));

    const CodeAnswer made = control_api::read_code(reply);
    const std::string& code = made.code;
    // The same base the account client uses: CORVANE_API when set, else the built-in one.
    const std::string site = platform::site_url(platform::client_from_env().base());
    const std::string link = site + "/pair#" + *hostname + "/" + code;
    ordered_json answer;
    answer["link"] = link;
    answer["code"] = display_code(code);
    answer["expires_at"] = made.expires_at;
    answer["qr_svg"] = qr_svg(link);
    return answer;
}

Answer phone_done(Handle& handle, const Args&) {
    TRY(record_step(handle, ids::step::kPhone));
    return nullptr;
}

Answer gate_status(Handle& handle, const Args&) {
    auto client = TRY(gate_client(handle));
    auto status = TRY(gate_client::status(client));
    return ordered_json::parse(gate_client::serialize_status(status));
}

Answer pairing_decide(Handle& handle, const Args& args) {
    auto client = TRY(gate_client(handle));
    TRY(gate_client::decide_pairing(client, args.string("id"), args.boolean("allow")));
    return nullptr;
}

Answer phone_remove(Handle& handle, const Args& args) {
    auto client = TRY(gate_client(handle));
    TRY(gate_client::remove_phone(client, args.string("id")));
    return nullptr;
}

}  // namespace corvane::desktop::commands
