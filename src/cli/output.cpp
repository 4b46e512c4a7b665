/*
 * Turns the results of status, pairing and the doctor into the sentences the terminal shows.
 * Hostnames, phone names, check details and log lines pass through printable before they join a
 * status, prompt or check line. status_lines builds the status report together with its overall
 * ok. The pairing helpers format the code, the link and the time left. doctor_line and
 * is_repairable decide how a failed check is shown and whether the doctor repairs it itself.
 */
#include "cli/output.hpp"

#include "control_api.hpp"
#include "ids.hpp"
#include "text.hpp"

#include <algorithm>
#include <limits>

namespace corvane::cli {

namespace {

// Counts UTF-8 code points by counting each byte that is not a continuation byte (10xxxxxx), so
// "é" stored as C3 A9 counts once. Malformed text is counted the same way, byte by byte, without
// checks.
std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// The byte offset of the code point with index `n`.
std::size_t offset_of(std::string_view text, std::size_t n) noexcept {
    // Counts lead bytes only, so the result is always a lead byte's offset, or the text's size
    // when n is past the last code point. For "abcdefgh" and n 4, it returns 4.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == n) return i;
        ++seen;
    }
    return text.size();
}

}  // namespace

std::string printable(std::string_view untrusted) { return text::printable(untrusted); }

// The text is not made printable here; only check_row_line and doctor_line clean their detail
// themselves.
std::string marked(bool ok, std::string_view text) {
    std::string line(ok ? kTick : kCross);
    line += ' ';
    line += text;
    return line;
}

// The label goes in as given, and only the detail is made printable.
std::string check_row_line(bool ok, std::string_view label, std::string_view detail) {
    std::string line = marked(ok, label);
    line += kDot;
    line += printable(detail);
    return line;
}

// ---- status ----

std::string phone_activity(std::optional<std::int64_t> last_seen, std::int64_t now) {
    if (!last_seen) return "not seen yet";
    // A negative clock, or a last-seen time at or after now, counts as age 0, so it reads "active
    // just now". Each unit is floored: 3599 s gives 59 min, 7200 s gives 2 h and 172800 s gives 2
    // days.
    const std::int64_t age = (now < 0 || *last_seen >= now) ? 0 : now - *last_seen;
    if (age < 60) return "active just now";
    if (age < 3600) return "active " + std::to_string(age / 60) + " min ago";
    if (age < 86400) return "active " + std::to_string(age / 3600) + " h ago";
    return "active " + std::to_string(age / 86400) + " days ago";
}

StatusLines status_lines(const std::optional<std::string>& hostname, const ServiceStates& services,
                         const std::optional<GateReport>& gate, std::int64_t now) {
    StatusLines out;
    // Without a hostname the report is that single address line, not ok, and the services and gate
    // are not mentioned.
    if (!hostname) {
        out.lines.emplace_back("Address · none yet — run corvane setup");
        out.ok = false;
        return out;
    }
    out.lines.push_back("Address · " + printable(*hostname));
    const std::pair<std::string_view, bool> units[] = {
        {"Engine", services.engine}, {"Connector", services.connector}, {"Helper", services.gate}};
    for (const auto& [name, active] : units) {
        std::string line(name);
        line += active ? " · running" : " · stopped — run corvane doctor";
        out.lines.push_back(std::move(line));
        // A stopped service makes the whole report not ok; the gate's unit is shown as Helper.
        if (!active) out.ok = false;
    }
    if (!gate) {
        out.lines.emplace_back("Phones · unknown, the helper isn't answering — run corvane doctor");
        out.ok = false;
        return out;
    }
    // A paused gate is shown but leaves ok as it was, and so does having no phones; only a
    // signed-out account fails the report here.
    if (gate->paused) out.lines.emplace_back("Remote access · paused");
    if (gate->signed_out) {
        out.lines.emplace_back("Account · signed out — run corvane setup");
        out.ok = false;
    }
    if (gate->phones.empty()) {
        out.lines.emplace_back("Phones · none yet — run corvane pair");
    }
    for (const auto& phone : gate->phones) {
        out.lines.push_back(printable(phone.name) + std::string(kDot) + phone_activity(phone.last_seen, now));
    }
    return out;
}

// ---- pair ----

PairingCode read_pairing_code(const nlohmann::json& answer) {
    CodeAnswer read = control_api::read_code(answer);
    // The answer's expiry is unsigned, so a value above the int64 maximum is clamped to it and the
    // cast cannot turn negative.
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return {std::move(read.code), static_cast<std::int64_t>(std::min(read.expires_at, kMost))};
}

std::string without_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

// The hostname and the code go after '#' and are not escaped here: site S, host h and code c give
// "S/pair#h/c".
std::string pairing_link(std::string_view site, std::string_view hostname, std::string_view code) {
    std::string link(site);
    link += "/pair#";
    link += hostname;
    link += '/';
    link += code;
    return link;
}

std::string shown_code(std::string_view code) {
    // Only a code of exactly eight code points is split, with a hyphen after the fourth, so
    // "ABCD1234" shows as "ABCD-1234". Splitting at a code point offset keeps a multibyte
    // character whole.
    if (count_code_points(code) != 8) return std::string(code);
    const std::size_t middle = offset_of(code, 4);
    std::string shown(code.substr(0, middle));
    shown += '-';
    shown += code.substr(middle);
    return shown;
}

std::int64_t minutes_left(std::int64_t expires_at, std::int64_t now) {
    // Rounds up, so any part of a minute counts: 61 s left gives 2, 60 s gives 1, and an expired
    // code gives 0.
    if (now < 0) now = 0;
    if (expires_at <= now) return 0;
    const std::int64_t seconds = expires_at - now;
    return seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
}

std::string type_code_line(std::string_view code) { return "Or type the code " + printable(code) + " in the app."; }

std::string waiting_line(std::int64_t minutes) {
    return "Waiting for your phone. The code works for " + std::to_string(minutes) + " minutes; press Ctrl+C to stop.";
}

std::string allow_question(std::string_view phone_name) {
    return "Allow \"" + printable(phone_name) + "\" to use this computer?";
}

std::string allowed_line(std::string_view phone_name) { return printable(phone_name) + " can use this computer now."; }

// ---- doctor ----

std::string doctor_line(std::string_view id, std::string_view label, bool ok, std::string_view detail, bool optional) {
    // An ok row gets the tick. A failed optional row gets an en dash instead of the cross, which
    // sets it apart from a failure that counts.
    std::string line(ok ? kTick : optional ? std::string_view("–") : kCross);
    line += ' ';
    line += label;
    line += kDot;
    line += printable(detail);
    // Failed rows that the doctor repairs itself, or that no one can repair, get no hint.
    if (const auto how = ids::repair_of(id); !ok && how.repair == ids::Repair::in_step) {
        // The terminal carries the phone step out on its own command; the others in setup.
        line += kDash;
        line += how.step == ids::step::kPhone ? "run corvane pair" : "run corvane setup";
    }
    return line;
}

// True for the six repairs the doctor carries out itself. It is false for sharing settings, for
// repairs done in a step and for rows with none, and also for any value the switch does not name.
bool is_repairable(std::string_view id) {
    switch (ids::repair_of(id).repair) {
        case ids::Repair::restart_engine:
        case ids::Repair::restart_gate:
        case ids::Repair::restart_connector:
        case ids::Repair::reinstall_parts:
        case ids::Repair::install_agent:
        case ids::Repair::keep_awake_on: return true;
        case ids::Repair::none:
        case ids::Repair::sharing_settings:  // there are no such settings to open here
        case ids::Repair::in_step: return false;
    }
    return false;
}

std::string restarted_text(std::string_view name) { return "Restarted the " + std::string(name); }

std::string helper_not_started(std::string_view log_since_restart, std::string_view log_path) {
    // Reports as the reason the last non-blank line the helper wrote since its restart, trimmed
    // and made printable. When every line is blank, or the log gained nothing, it names the log
    // file instead.
    const auto lines = text::lines(log_since_restart);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::string_view said = text::trim_white_space(*line);
        if (!said.empty()) return "The helper didn't start: " + printable(said);
    }
    return "The helper didn't start, and its log (" + printable(log_path) + ") doesn't say why.";
}

}  // namespace corvane::cli
