// Signing this computer in: the account service e-mails a code, and the code trades for the
// computer's token, which is stored before the progress record names the account.
#include "address_setup.hpp"
#include "app_state.hpp"
#include "commands/bodies.hpp"
#include "gate_settings.hpp"
#include "ids.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "text.hpp"

#include <algorithm>

namespace corvane::desktop::commands {

Answer sign_in_send_code(Handle& handle, const Args& args) {
    const auto email = text::trim_white_space(args.string("email"));
    // Told before a code is sent for a sign-in that couldn't be kept.
    TRY(paths::writable_data_dir(handle.app.data));
    TRY(handle.app.account.send_code(email));
    return nullptr;
}

Answer sign_in_verify(Handle& handle, const Args& args) {
    const auto email = text::trim_white_space(args.string("email"));
    const auto code = text::trim_white_space(args.string("code"));
    // Signing in adds this computer to the account; one this computer can't record would
    // stay there with nothing here able to remove it.
    TRY(paths::writable_data_dir(handle.app.data));
    const auto signed_in = TRY(handle.app.account.verify(email, code, address_setup::computer_name()));
    TRY(make_data_folder(handle));
    TRY(handle.app.secrets.set("platform-token", signed_in.token));

    // A computer that the account service had signed out gets its address made again.
    const bool was_signed_out = gate_settings::signed_out(handle.app.data);
    TRY(update_state(handle, [&](State& state) {
        state.email = signed_in.user.email;
        state.handle = signed_in.user.handle;
        state.device_id = signed_in.device_id;
        state.add_step(std::string(ids::step::kSignIn));
        if (was_signed_out) std::erase(state.steps_done, ids::step::kAddress);
    }));

    if (was_signed_out) {
        // Without a running gate the flag stays until the gate's own heartbeat clears it.
        if (const auto client = gate_client(handle)) {
            (void)gate_client::set_flag(*client, control_api::kSignedOutFlag, false);
        }
    }
    return signed_in.user.handle;
}

}  // namespace corvane::desktop::commands
