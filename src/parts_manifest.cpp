// Reading the parts manifest: the document compiled into the programs (or the replacement
// a test or maintainer names), read whole before one platform's entry is picked.
#include "parts.hpp"

#include "fsutil.hpp"
#include "json_util.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvane::embedded {
// The manifest text built into the program, which manifest_document returns and manifest() parses
// when no replacement file is named.
std::string_view parts_json() noexcept;
}

namespace corvane::parts {
namespace {

using json = json_util::ordered_json;

// Looks up a required string member. A missing member and a member of the wrong type give
// different errors, both prefixed with `where`, e.g. "linux-x64.node: missing member \"url\"".
Result<std::string> string_member(const json& record, const char* name, const std::string& where) {
    const auto found = record.find(name);
    if (found == record.end()) return fail(where + ": missing member \"" + name + "\"");
    if (!found->is_string()) return fail(where + ": \"" + name + "\" is not a string");
    return found->get<std::string>();
}

// An absent member and a JSON null both give an empty optional. Any other non-string, such as
// "kind": 3, is refused rather than ignored.
Result<std::optional<std::string>> optional_string_member(const json& record, const char* name,
                                                          const std::string& where) {
    const auto found = record.find(name);
    if (found == record.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return fail(where + ": \"" + name + "\" is not a string");
    return std::optional(found->get<std::string>());
}

// Reads version, url and sha256 in that order, then the optional kind. TRY returns at the first
// failure, so the error names the first faulty member.
Result<Download> read_download(const json& record, const std::string& where) {
    if (!record.is_object()) return fail(where + " is not an object");
    Download out;
    auto version = TRY(string_member(record, "version", where));
    auto url = TRY(string_member(record, "url", where));
    auto sha256 = TRY(string_member(record, "sha256", where));
    auto kind = TRY(optional_string_member(record, "kind", where));
    return Download{std::move(version), std::move(url), std::move(sha256), std::move(kind)};
}

// Only name and version are read; any other members of the record are ignored.
Result<Package> read_package(const json& record, const std::string& where) {
    if (!record.is_object()) return fail(where + " is not an object");
    auto name = TRY(string_member(record, "name", where));
    auto version = TRY(string_member(record, "version", where));
    return Package{std::move(name), std::move(version)};
}

// `key` is the platform's name and starts every error path. node and connector are required
// downloads, git is an optional download, and engine and viewer are required packages. The order
// they are read in decides which fault is reported first.
Result<Parts> read_parts(const json& record, const std::string& key) {
    if (!record.is_object()) return fail(key + " is not an object");
    // Returns a pointer into `record`, so it stays valid only while `record` lives.
    const auto member = [&](const char* name) -> Result<const json*> {
        const auto found = record.find(name);
        if (found == record.end()) return fail(key + ": missing member \"" + name + "\"");
        return &*found;
    };
    Parts parts;
    // Each pair joins a member name to the field of the local `parts` it fills, so one read serves
    // both members.
    for (const auto& [name, slot] : {std::pair{"node", &parts.node}, std::pair{"connector", &parts.connector}}) {
        auto value = TRY(member(name));
        auto download = TRY(read_download(*value, key + "." + name));
        *slot = std::move(download);
    }
    // A null git is treated like an absent one, the same rule optional_string_member follows.
    if (const auto git = record.find("git"); git != record.end() && !git->is_null()) {
        auto download = TRY(read_download(*git, key + ".git"));
        parts.git = std::move(download);
    }
    for (const auto& [name, slot] : {std::pair{"engine", &parts.engine}, std::pair{"viewer", &parts.viewer}}) {
        auto value = TRY(member(name));
        auto package = TRY(read_package(*value, key + "." + name));
        *slot = std::move(package);
    }
    return parts;
}
}  // namespace

std::string_view platform_key() noexcept {
#if defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-x64";
#endif
}

std::string_view manifest_document() noexcept { return embedded::parts_json(); }

// Parses twice. The library's own parse runs only to get its syntax error text. Syntax has passed
// by the time json_util::parse runs, so its failure is reported as a repeated member.
Result<Parts> parse_manifest(std::string_view document, std::string_view key) {
    const auto invalid = [](const std::string& detail) { return fail("parts.json is valid: " + detail); };
    try {
        [[maybe_unused]] const json syntax = json::parse(document);
    } catch (const json::exception& error) {
        return invalid(error.what());
    }
    const auto parsed = json_util::parse(document, json_util::Duplicates::reject);
    if (!parsed) return invalid("a member is repeated");
    if (!parsed->is_object()) return invalid("the document is not an object");
    // Every entry is read before one is picked: a fault anywhere is a fault of the build.
    std::optional<Parts> picked;
    // Every platform's entry is read, so a bad entry for another platform fails this one too.
    // Duplicate keys were refused above, so at most one entry matches `key`.
    for (const auto& [name, record] : parsed->items()) {
        auto parts = read_parts(record, name);
        if (!parts) return invalid(parts.error().text());
        if (name == key) picked = std::move(*parts);
    }
    if (!picked) return fail("parts.json has no " + std::string(key));
    return *picked;
}

// An unset or empty variable selects the built-in document, and a fault in it aborts. A named
// replacement file that cannot be read or parsed instead exits with status 1, after printing the
// variable, the path and the reason.
Parts manifest() {
    const char* replacement = std::getenv(kManifestVariable.data());
    if (replacement == nullptr || *replacement == '\0') {
        auto parts = parse_manifest(manifest_document(), platform_key());
        if (!parts) {
            std::fprintf(stderr, "%s\n", parts.error().text().c_str());
            std::abort();
        }
        return std::move(*parts);
    }
    // `stop` never returns, which the dereferences of `document` and `parts` after each check rely
    // on.
    const auto stop = [&](const std::string& why) {
        std::fprintf(stderr, "%s (%s): %s\n", kManifestVariable.data(), replacement, why.c_str());
        std::exit(1);
    };
    const auto document = fsutil::read_file(replacement);
    if (!document) stop(document.error().text());
    auto parts = parse_manifest(*document, platform_key());
    if (!parts) stop(parts.error().text());
    return std::move(*parts);
}

}  // namespace corvane::parts
