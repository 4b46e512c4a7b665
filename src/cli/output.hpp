// The lines that the terminal verbs print, built apart from any input or output so that
// every text can be checked on its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

inline constexpr std::string_view kTick = "✓";   // U+2713
inline constexpr std::string_view kCross = "✗";  // U+2717
inline constexpr std::string_view kDot = " · ";   // U+00B7 between spaces
inline constexpr std::string_view kDash = " — ";  // U+2014 between spaces

// Text that arrived from outside (a phone's name, an address), made safe to print: control
// characters, the bidirectional controls that could reorder a question on the screen, and
// bytes that are not UTF-8 are shown as escapes (\x1b, \u202e, \xff) instead of reaching the
// terminal, so nothing in the text can move the cursor, recolour or rewrite what is shown.
std::string printable(std::string_view untrusted);

// "✓ " or "✗ " followed by the text.
std::string marked(bool ok, std::string_view text);

// One row of the system checks in the setup: mark, label, " · ", detail.
std::string check_row_line(bool ok, std::string_view label, std::string_view detail);

// ---- status ----

struct PhoneSeen {
    std::string name;
    std::optional<std::int64_t> last_seen;  // Unix seconds
};

// What the running gate told about itself.
struct GateReport {
    bool paused = false;
    bool signed_out = false;
    std::vector<PhoneSeen> phones;
};

struct ServiceStates {
    bool engine = false;
    bool connector = false;
    bool gate = false;
};

struct StatusLines {
    std::vector<std::string> lines;
    bool ok = true;
};

// When the phone was last active, from `now` (both Unix seconds).
std::string phone_activity(std::optional<std::int64_t> last_seen, std::int64_t now);

// The status verb's lines and whether phones can reach the computer. `services` is read
// only when there is an address; no report means the gate did not answer.
StatusLines status_lines(const std::optional<std::string>& hostname, const ServiceStates& services,
                         const std::optional<GateReport>& gate, std::int64_t now);

// ---- pair ----

// The gate's answer to a code request, read leniently: a missing or non-text code is the
// empty text, and an expiry that is not a non-negative whole number is 0.
struct PairingCode {
    std::string code;
    std::int64_t expires_at = 0;
};
PairingCode read_pairing_code(const nlohmann::json& answer);

// The account service's base address without its trailing slashes.
std::string without_trailing_slashes(std::string_view address);

// site + "/pair#" + host + "/" + code.
std::string pairing_link(std::string_view site, std::string_view hostname, std::string_view code);

// An eight-character code as two groups of four joined by "-"; any other code unchanged.
std::string shown_code(std::string_view code);

// Whole minutes until the expiry, rounded up; 0 once it has passed.
std::int64_t minutes_left(std::int64_t expires_at, std::int64_t now);

std::string type_code_line(std::string_view code);
std::string waiting_line(std::int64_t minutes);
std::string allow_question(std::string_view phone_name);
std::string allowed_line(std::string_view phone_name);

inline constexpr std::string_view kScanLine = "Scan this code with the Corvane app on your phone:";
inline constexpr std::string_view kCodeExpired =
    "The code expired before a phone used it. Run corvane pair for a new one.";
inline constexpr std::string_view kCodeUsedUp =
    "Too many wrong codes were tried, so this code no longer works. Run corvane pair for a new one.";
inline constexpr std::string_view kCodeReplaced =
    "A newer code took this one's place, so it no longer works. Run corvane pair for a new one.";
inline constexpr std::string_view kNotAllowed = "Not allowed. Run corvane pair to try again.";
inline constexpr std::string_view kPairNoAddress = "This computer has no address yet. Run corvane setup first.";

// ---- doctor ----

// One row of the doctor's list: mark, label, " · ", detail and, for some failed rows, the
// verb that fixes them. A failed optional row is marked "–" and counts as passing.
std::string doctor_line(std::string_view id, std::string_view label, bool ok, std::string_view detail, bool optional);

// Whether a failed row with this id is one the doctor repairs itself.
bool is_repairable(std::string_view id);

std::string restarted_text(std::string_view name);

// The repair's failure when the restarted helper ended before it answered: why, as the last
// line its log gained since the restart, or that the log says nothing.
std::string helper_not_started(std::string_view log_since_restart, std::string_view log_path);
inline constexpr std::string_view kHelperSilent = "The helper runs but doesn't answer since its restart.";

inline constexpr std::string_view kEverythingWorks = "Everything works.";
inline constexpr std::string_view kFixQuestion = "Fix what Corvane can fix now?";
inline constexpr std::string_view kCheckingAgain = "Checking again…";
inline constexpr std::string_view kNothingToFix = "There's nothing to fix there.";
inline constexpr std::string_view kNoAddressToFix = "There's no address yet: run corvane setup.";
inline constexpr std::string_view kHelperNotSetUpToFix = "The helper isn't set up yet: run corvane setup.";

// ---- remove ----

inline constexpr std::string_view kRemoveExplanation =
    "This removes Corvane from this computer: its services, its address, its sign-in and its folder. "
    "Your projects stay as they are.";
inline constexpr std::string_view kRemoveQuestion = "Remove Corvane from this computer?";
inline constexpr std::string_view kNothingRemoved = "Nothing was removed.";

}  // namespace corvane::cli
