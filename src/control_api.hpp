// The control API between the running gate and the programs that steer it: its paths, the
// records its answers carry and their JSON, defined once for both ends. The gate writes
// these records and the control client reads them back, so neither can drift from the other.
#pragma once

#include "error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A paired phone as the control API shows it: the phone without its key hash.
struct PhoneInfo {
    std::string id;
    std::string name;
    std::uint64_t added_at = 0;
    std::optional<std::uint64_t> last_seen;

    friend bool operator==(const PhoneInfo&, const PhoneInfo&) = default;
};

// A phone's pairing request awaiting an answer.
struct Pending {
    std::string id;
    std::string name;
    std::uint64_t requested_at = 0;

    // Compact JSON: id, name, requested_at.
    std::string serialize() const;

    friend bool operator==(const Pending&, const Pending&) = default;
};

// The gate's answer to the status request.
struct GateStatus {
    bool paused = false;
    bool signed_out = false;
    bool keep_awake = true;
    std::vector<PhoneInfo> phones;
    std::vector<Pending> pending;

    friend bool operator==(const GateStatus&, const GateStatus&) = default;
};

// A fresh pairing code as the gate hands it out.
struct CodeAnswer {
    std::string code;
    std::uint64_t expires_at = 0;  // Unix seconds; 0 when the answer gave none

    friend bool operator==(const CodeAnswer&, const CodeAnswer&) = default;
};

// What became of the pairing code: the one that works now, if any, and whether the last one
// was used up by wrong codes. A code shown to a person who waits for a phone is dead when it
// is no longer the one that works.
struct CodeStanding {
    std::optional<std::string> code;  // none: no code works now
    bool used_up = false;             // the last code was thrown away after too many wrong tries

    friend bool operator==(const CodeStanding&, const CodeStanding&) = default;
};

namespace control_api {

// Everything under this prefix is the control API; the client's base is the prefix
// without its final "/".
inline constexpr std::string_view kPathPrefix = "/__corvane/control/";

// The routes below the prefix. The two with an id take it as one more path segment.
inline constexpr std::string_view kStatusRoute = "status";      // GET
inline constexpr std::string_view kCodeRoute = "code";          // POST: a new code; GET: its standing
inline constexpr std::string_view kSettingsRoute = "settings";  // PUT
inline constexpr std::string_view kPairingRoute = "pairing";    // POST pairing/<id>
inline constexpr std::string_view kPhonesRoute = "phones";      // DELETE phones/<id>

// The gate's flags as members of the status answer and of a settings request.
inline constexpr const char* kPausedFlag = "paused";
inline constexpr const char* kSignedOutFlag = "signed_out";
inline constexpr const char* kKeepAwakeFlag = "keep_awake";
// The member of a pairing decision.
inline constexpr const char* kAllowMember = "allow";

// The bodies a client sends: one flag, or a decision on a pairing request.
nlohmann::json setting_body(const char* flag, bool value);
nlohmann::json decision_body(bool allow);

// The gate's answers, members in byte order of their names.
nlohmann::ordered_json info_json(const std::vector<PhoneInfo>& list);
nlohmann::ordered_json pending_json(const std::vector<Pending>& list);
// One pending request, as in the list (the desktop's page gets it in this shape too).
nlohmann::ordered_json pending_record(const Pending& pending);
nlohmann::ordered_json status_json(const GateStatus& status);
nlohmann::ordered_json code_json(const CodeAnswer& code);
nlohmann::ordered_json code_standing_json(const CodeStanding& standing);

// Reads a status answer's text strictly; a mismatch is described naming the record or the
// member, in the style "invalid type: null, expected struct GateStatus".
Result<GateStatus> read_status(std::string_view text);

// Reads a code answer leniently: a code that is not text is empty, an expiry that is not a
// whole number of seconds is 0.
CodeAnswer read_code(const nlohmann::json& answer);

// Reads a code's standing leniently: a code that is not text is none, a flag that is not
// true is false.
CodeStanding read_code_standing(const nlohmann::json& answer);

}  // namespace control_api
}  // namespace corvane
