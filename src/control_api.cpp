/*
 * Builds the JSON that the gate sends for its status, paired phones, pending requests and pairing
 * codes, and reads those answers back on the client side. The writers insert members in byte order
 * of their names into ordered_json, which keeps insertion order, so the text comes out in that
 * order. read_status reads the same text twice: once into a json value for the members, and once
 * through DuplicateFinder, because the json value keeps only one of two members with the same
 * name. Status answers are read strictly and fail on the first bad member, while code answers fall
 * back to defaults.
 */
#include "control_api.hpp"

#include "json_util.hpp"

#include <set>

namespace corvane {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ---- reading the status answer ----

json parse_or_null(std::string_view text) {
    // Parsing without exceptions yields a discarded value on malformed text; turning it into null
    // lets read_status report malformed text through the same type mismatch as a literal null.
    json value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
}

// Always an error; `expected` names the record or type the value should have been, such as "struct
// PhoneInfo" or "u64".
std::unexpected<Error> mismatch(const json& value, std::string_view expected) {
    return fail(json_util::invalid_type(value, expected));
}

// Finds a member given twice in the status object or in one of its phone or pending
// records (members of ignored members are not looked into).
class DuplicateFinder final : public nlohmann::json_sax<json> {
public:
    // Only the first repeated name is kept; later repeats leave it unchanged.
    std::optional<std::string> duplicate;

    // Scalar values carry no member names, so they only let the parse go on.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }

    // An object is checked as a record when it is the top-level object or an element directly
    // inside a phones or pending array. For {"phones":[{"id":"a","id":"b"}]} the inner object's
    // frame is a record, so its second "id" sets duplicate to "id"; an object under any other
    // member is never checked.
    bool start_object(std::size_t) override {
        const bool record = stack_.empty() || (!stack_.back().object && stack_.back().records);
        stack_.push_back(Frame{true, record, false, {}, {}});
        return true;
    }
    // A failed set insert means the name was seen before in this object. The name is kept in
    // frame.key so that start_array knows which member an array belongs to.
    bool key(string_t& name) override {
        auto& frame = stack_.back();
        if (frame.record && !frame.keys.insert(name).second && !duplicate) duplicate = name;
        frame.key = name;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    // Only arrays that are direct members of the top-level object (one frame on the stack) and
    // named phones or pending hold records; any deeper array with those names does not.
    bool start_array(std::size_t) override {
        const bool records = stack_.size() == 1 && stack_.back().object &&
                             (stack_.back().key == "phones" || stack_.back().key == "pending");
        stack_.push_back(Frame{false, false, records, {}, {}});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    // Returning false ends the SAX pass; read_status only starts this pass after the same text
    // parsed as an object.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        bool record;   // an object whose members are read as a record
        bool records;  // an array of records
        std::set<std::string> keys;
        std::string key;
    };
    std::vector<Frame> stack_;
};

// A missing member yields the caller's default; a present one must be a JSON boolean, so "paused":
// 1 fails.
Result<bool> read_bool(const json& object, const char* name, bool absent) {
    const auto found = object.find(name);
    if (found == object.end()) return absent;
    if (!found->is_boolean()) return mismatch(*found, "a boolean");
    return found->get<bool>();
}

// Unlike the flags, a missing text member is an error.
Result<std::string> read_text(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return fail(std::string("missing field `") + name + "`");
    if (!found->is_string()) return mismatch(*found, "a string");
    return found->get<std::string>();
}

// Non-negative whole numbers are parsed as unsigned, so the second test only catches negatives: -5
// is reported as an invalid value, while 1.5 or "5" is an invalid type.
Result<std::uint64_t> read_seconds(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return fail(json_util::invalid_value(value, "u64"));
    return mismatch(value, "u64");
}

Result<std::uint64_t> read_required_seconds(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return fail(std::string("missing field `") + name + "`");
    return read_seconds(*found);
}

// All three required members are read before any is stored. last_seen stays none when it is absent
// or null; any other value must be whole, non-negative seconds.
Result<PhoneInfo> read_phone(const json& value) {
    if (!value.is_object()) return mismatch(value, "struct PhoneInfo");
    PhoneInfo phone;
    auto id = TRY(read_text(value, "id"));
    auto name = TRY(read_text(value, "name"));
    auto added = TRY(read_required_seconds(value, "added_at"));
    phone.id = std::move(id);
    phone.name = std::move(name);
    phone.added_at = added;
    if (const auto seen = value.find("last_seen"); seen != value.end() && !seen->is_null()) {
        auto seconds = TRY(read_seconds(*seen));
        phone.last_seen = seconds;
    }
    return phone;
}

Result<Pending> read_pending(const json& value) {
    if (!value.is_object()) return mismatch(value, "struct Pending");
    auto id = TRY(read_text(value, "id"));
    auto name = TRY(read_text(value, "name"));
    auto requested = TRY(read_required_seconds(value, "requested_at"));
    return Pending{std::move(id), std::move(name), requested};
}

// A missing list succeeds and leaves `into` as it was; the first bad item stops the loop, leaving
// the earlier items in `into`.
template <class Record, class Reader>
Status read_list(const json& object, const char* name, std::vector<Record>& into, Reader reader) {
    const auto found = object.find(name);
    if (found == object.end()) return {};
    if (!found->is_array()) return mismatch(*found, "a sequence");
    for (const auto& item : *found) {
        auto record = TRY(reader(item));
        into.push_back(std::move(record));
    }
    return {};
}

// A member that is a string; none when it is missing or of another type.
std::optional<std::string> string_member(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// The same record shape that each entry of pending_json has.
std::string Pending::serialize() const { return json_util::dump_compact(control_api::pending_record(*this)); }

namespace control_api {

// For example setting_body(kPausedFlag, true) gives {"paused":true}.
json setting_body(const char* flag, bool value) { return json{{flag, value}}; }

json decision_body(bool allow) { return json{{kAllowMember, allow}}; }

ordered_json info_json(const std::vector<PhoneInfo>& list) {
    auto array = ordered_json::array();
    for (const PhoneInfo& info : list) {
        ordered_json item;
        item["added_at"] = info.added_at;
        item["id"] = info.id;
        // A phone never seen is written as an explicit null rather than left out.
        item["last_seen"] = info.last_seen ? ordered_json(*info.last_seen) : ordered_json(nullptr);
        item["name"] = info.name;
        array.push_back(std::move(item));
    }
    return array;
}

ordered_json pending_record(const Pending& pending) {
    ordered_json out;
    out["id"] = pending.id;
    out["name"] = pending.name;
    out["requested_at"] = pending.requested_at;
    return out;
}

ordered_json pending_json(const std::vector<Pending>& list) {
    auto array = ordered_json::array();
    for (const Pending& pending : list) array.push_back(pending_record(pending));
    return array;
}

ordered_json status_json(const GateStatus& status) {
    ordered_json out;
    // Inserted in byte order of the names: keep_awake, paused, pending, phones, signed_out.
    out[kKeepAwakeFlag] = status.keep_awake;
    out[kPausedFlag] = status.paused;
    out["pending"] = pending_json(status.pending);
    out["phones"] = info_json(status.phones);
    out[kSignedOutFlag] = status.signed_out;
    return out;
}

ordered_json code_json(const CodeAnswer& code) {
    ordered_json out;
    out["code"] = code.code;
    out["expires_at"] = code.expires_at;
    return out;
}

ordered_json code_standing_json(const CodeStanding& standing) {
    ordered_json out;
    // No working code is written as null; read_code_standing turns it back into none.
    out["code"] = standing.code ? ordered_json(*standing.code) : ordered_json(nullptr);
    out["used_up"] = standing.used_up;
    return out;
}

// Checks the shape first, then duplicates, then each member. A missing keep_awake reads as true,
// while the other flags default to false.
Result<GateStatus> read_status(std::string_view text) {
    const json value = parse_or_null(text);
    if (!value.is_object()) return mismatch(value, "struct GateStatus");
    DuplicateFinder finder;
    // The result of sax_parse is not checked; the text has already parsed as an object above.
    json::sax_parse(text, &finder);
    if (finder.duplicate) return fail("duplicate field `" + *finder.duplicate + "`");

    GateStatus status;
    auto paused = TRY(read_bool(value, kPausedFlag, false));
    auto signed_out = TRY(read_bool(value, kSignedOutFlag, false));
    auto keep_awake = TRY(read_bool(value, kKeepAwakeFlag, true));
    status.paused = paused;
    status.signed_out = signed_out;
    status.keep_awake = keep_awake;
    TRY(read_list(value, "phones", status.phones, read_phone));
    TRY(read_list(value, "pending", status.pending, read_pending));
    return status;
}

CodeAnswer read_code(const json& answer) {
    CodeAnswer out;
    // Anything but an object gives an empty code with expiry 0.
    if (!answer.is_object()) return out;
    out.code = string_member(answer, "code").value_or("");
    // Whole numbers only: a fraction or an exponent is read as a floating-point number.
    if (const auto expiry = answer.find("expires_at"); expiry != answer.end() && expiry->is_number_unsigned()) {
        out.expires_at = expiry->get<std::uint64_t>();
    }
    return out;
}

CodeStanding read_code_standing(const json& answer) {
    CodeStanding out;
    if (!answer.is_object()) return out;
    out.code = string_member(answer, "code");
    // A used_up that is missing or not a boolean leaves the flag false.
    if (const auto used_up = answer.find("used_up"); used_up != answer.end() && used_up->is_boolean()) {
        out.used_up = used_up->get<bool>();
    }
    return out;
}

}  // namespace control_api
}  // namespace corvane
