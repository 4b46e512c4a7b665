// Where setup stands, and pages elsewhere: state_get, system_os, signed_out, open_help and
// open_settings.
#include "app_state.hpp"
#include "commands/bodies.hpp"
#include "gate_settings.hpp"
#include "platform.hpp"

#include <algorithm>

namespace corvane::desktop::commands {

Answer state_get(Handle& handle, const Args&) {
    // The record's own writer fixes the member order; the page gets the same object.
    auto text = TRY(State::serialize(state_copy(handle)));
    return ordered_json::parse(text);
}

Answer system_os(Handle&, const Args&) { return "linux"; }

Answer signed_out(Handle& handle, const Args&) { return gate_settings::signed_out(handle.app.data); }

Answer open_help(Handle& handle, const Args& args) {
    const std::string& page = args.string("page");
    if (!std::ranges::all_of(page, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
        return fail("Unknown help page.");
    }
    // The client's own base: CORVANE_API when set, its trailing "/" already dropped.
    const std::string site = platform::site_url(platform::client_from_env().base());
    TRY(handle.shell.open_address(site + "/help/" + page));
    return nullptr;
}

Answer open_settings(Handle& handle, const Args& args) {
    TRY(handle.shell.open_address("x-apple.systempreferences:" + args.string("pane")));
    return nullptr;
}

}  // namespace corvane::desktop::commands
