// The native end of the page's bridge, without the window system: what a page message
// asks for, whether its document may ask at all, and the running of one window command
// as a task of its own whose reply always comes, exactly once, on the main thread.
#pragma once

#include "commands/table.hpp"
#include "error.hpp"
#include "handle.hpp"
#include "outage.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace corvane::desktop::dispatch {

// How a command name is found; the program uses commands::find.
using Lookup = const commands::Command* (*)(std::string_view name);

// One message of the page's bridge.
struct Call {
    enum class Kind { invoke, ask, pick_folder };
    Kind kind = Kind::invoke;
    std::string command;                                // invoke
    nlohmann::json args = nlohmann::json::object();     // invoke
    std::string title;                                  // ask, pick_folder
    std::string message;                                // ask
    DialogKind dialog = DialogKind::info;               // ask
    std::string ok_label = "OK";                        // ask
    std::string cancel_label = "Cancel";                // ask
};

// Reads a bridge message (JSON text); the error is the sentence the page receives.
Result<Call> parse(std::string_view text);

// The reply the page's bridge reads: {"ok": value}, or {"err": "sentence"} so that a failed
// call rejects with the plain sentence. A value that cannot be written as JSON (text that
// is not UTF-8) becomes a failure with the writer's text. A failure is written to the
// desktop's output, `source` leading the line, when it begins an outage of `source` in
// `outages`; a success ends that outage.
std::string envelope(const commands::Answer& answer, Outages& outages, std::string_view source);

// The bridge script as the page gets it: `source` (shell/bridge.js) with the sentence for a
// failure that brought none, as a JavaScript string, in place of the name
// CORVANE_FALLBACK_SENTENCE, so that the script keeps no copy of its own.
std::string bridge_script(std::string_view source);

// Whether a document at `uri` is the program's own page.
bool own_document(std::string_view uri);

// Whether the opener may hand `address` to the desktop: mailto:, tel:, http: and https: only.
bool openable_address(std::string_view address);

// Starts one window command. Unknown names are refused and system_os answered on the
// spot, through `reply` on the calling thread (the main thread); every other command runs
// on a thread of its own (commands may block for minutes, so none waits for another) and
// replies through handle.shell.post, after every event the command emitted.
void invoke(Handle& handle, Lookup lookup, const std::string& command, nlohmann::json args,
            std::function<void(std::string)> reply);

}  // namespace corvane::desktop::dispatch
