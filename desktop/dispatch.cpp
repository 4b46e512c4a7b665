/*
 * Turns the window's messages into calls and their results into replies. parse reads a JSON
 * message as an invoke, ask or pickFolder call, invoke runs a looked-up command, and envelope
 * wraps its answer as {"ok": answer} or {"err": sentence}. Each failure is noted with Outages
 * under a source name, and a success ends the outage for that source. Every command except
 * system_os runs on a detached thread and posts its reply back through the shell. own_document and
 * openable_address decide which documents and addresses the window accepts.
 */
#include "dispatch.hpp"

#include "bytes.hpp"
#include "config.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace corvane::desktop::dispatch {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A text member of an object, or the fallback when it is absent or not text.
std::string text_or(const json& object, const char* key, std::string fallback) {
    // A missing key or a value of another type, such as {"kind": 3}, gives the fallback.
    const auto at = object.find(key);
    if (at == object.end() || !at->is_string()) return fallback;
    return at->get<std::string>();
}

DialogKind dialog_kind(std::string_view name) {
    if (name == "warning") return DialogKind::warning;
    if (name == "error") return DialogKind::error;
    return DialogKind::info;
}

// The reply of a failed call. This is where a failure becomes the sentence the page shows,
// so the desktop's output gets the sentence with what lies under it, once per outage: the
// page polls some commands every few seconds, whatever they answer.
std::string failure(const Error& error, Outages& outages, std::string_view source) {
    // An empty error text becomes the fallback sentence, so the page never shows an empty message;
    // the kind and detail are kept for the outage note.
    const std::string sentence = error.text().empty() ? std::string(kFallbackSentence) : error.text();
    const Error told(sentence, error.kind(), error.detail());
    outages.note(source, &told);
    // The replace handler turns invalid UTF-8 in the sentence into U+FFFD, so this dump does not
    // throw.
    return ordered_json{{"err", sentence}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Result<Call> parse(std::string_view text) {
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // bad JSON and non-object JSON get the same refusal.
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object()) return fail("The window sent a message Corvane does not understand.");
    const std::string kind = text_or(message, "kind", "");
    Call call;
    if (kind == "invoke") {
        call.kind = Call::Kind::invoke;
        call.command = text_or(message, "command", "");
        // args is taken as given, of any JSON type; without it the call keeps its default.
        if (const auto args = message.find("args"); args != message.end()) call.args = *args;
    } else if (kind == "ask") {
        call.kind = Call::Kind::ask;
        call.message = text_or(message, "message", "");
        call.title = text_or(message, "title", std::string(config::kProductName));
        call.dialog = dialog_kind(text_or(message, "dialog", "info"));
        // A missing label keeps the Call's own default.
        call.ok_label = text_or(message, "okLabel", call.ok_label);
        call.cancel_label = text_or(message, "cancelLabel", call.cancel_label);
    } else if (kind == "pickFolder") {
        call.kind = Call::Kind::pick_folder;
        call.title = text_or(message, "title", "Choose a folder");
    } else {
        return fail("The window sent a message Corvane does not understand.");
    }
    return call;
}

std::string envelope(const commands::Answer& answer, Outages& outages, std::string_view source) {
    if (!answer) return failure(answer.error(), outages, source);
    try {
        // dump throws on invalid UTF-8 in the answer, which then becomes a failure reply; the
        // outage is ended only after a dump succeeds.
        std::string reply = ordered_json{{"ok", *answer}}.dump();
        outages.ends(source);
        return reply;
    } catch (const std::exception& error) {
        return failure(Error(error.what()), outages, source);
    }
}

std::string bridge_script(std::string_view source) {
    static constexpr std::string_view kName = "CORVANE_FALLBACK_SENTENCE";
    // Dumping as JSON quotes and escapes the sentence, so it lands in the script as a string
    // literal.
    const std::string sentence = json(kFallbackSentence).dump();
    std::string script(source);
    // The search goes on after the inserted sentence, so a name inside the sentence itself is
    // never replaced again.
    for (auto at = script.find(kName); at != std::string::npos; at = script.find(kName, at + sentence.size())) {
        script.replace(at, kName.size(), sentence);
    }
    return script;
}

bool own_document(std::string_view uri) {
    const std::string prefix = std::string(config::kPageOrigin) + "/";
    return uri.starts_with(prefix);
}

bool openable_address(std::string_view address) {
    static constexpr std::array<std::string_view, 4> kAllowed{"mailto:", "tel:", "http://", "https://"};
    const std::string lowered = ascii::lowercase(address.substr(0, std::min<size_t>(address.size(), 8)));
    return std::ranges::any_of(kAllowed, [&](std::string_view prefix) {
        return lowered.starts_with(prefix) && address.size() > prefix.size();
    });
}

void invoke(Handle& handle, Lookup lookup, const std::string& command, json args,
            std::function<void(std::string)> reply) {
    // A null from lookup means the page named a command that does not exist.
    const commands::Command* found = lookup(command);
    if (found == nullptr) {
        // One source for every unknown name: the names are the page's, not a fixed set.
        reply(failure(Error("Command " + command + " not found."), handle.outages, "Unknown command"));
        return;
    }
    // system_os is answered straight away on the calling thread, with no worker thread.
    if (found->name == "system_os") {
        reply(envelope(commands::run(handle, *found, args), handle.outages, found->name));
        return;
    }
    try {
        // handle is captured by reference, so it must outlive every running command; the reply
        // callback and args go into the thread.
        std::thread([&handle, found, args = std::move(args), reply]() mutable {
            // commands::run turns every failure and exception into the sentence.
            std::string answer = envelope(commands::run(handle, *found, args), handle.outages, found->name);
            handle.shell.post([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
        }).detach();
    } catch (const std::exception&) {
        reply(failure(Error("Corvane could not start the command " + command + ". Try again."), handle.outages,
                      found->name));
    }
}

}  // namespace corvane::desktop::dispatch
