// What is installed: where each part lives in the data folder and which version of it is
// there, asked of the installed programs and packages themselves.
#include "parts.hpp"

#include "fsutil.hpp"
#include "json_util.hpp"
#include "process.hpp"
#include "text.hpp"

namespace corvane::parts {
namespace {

// Splits on runs of Unicode white space, as the connector's "--version" answer is read.
std::vector<std::string> words(std::string_view text) {
    // Each code point is decoded in turn; an invalid byte sequence is never white space, so it
    // stays inside the current word.
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const text::Decoded d = text::decode(text, i);
        const std::string_view piece = text.substr(i, d.length);
        i += d.length;
        if (d.valid && text::is_white_space(d.code_point)) {
            // Only a non-empty word is pushed, so a run such as "a \t b" gives just "a" and "b";
            // exchange leaves current empty for the next word.
            if (!current.empty()) out.push_back(std::exchange(current, {}));
        } else {
            current += piece;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// An answer shaped "name version X" yields "X"; a missing answer or one of fewer than three words
// yields nothing.
std::optional<std::string> third_word(const std::optional<std::string>& answer) {
    if (!answer) return std::nullopt;
    auto list = words(*answer);
    if (list.size() < 3) return std::nullopt;
    return list[2];
}

// Any unreadable file, malformed text, non-object or absent or non-string "version" member yields
// nothing rather than an error.
std::optional<std::string> package_version(const fs::path& package_json) {
    auto text = fsutil::read_file(package_json);
    if (!text) return std::nullopt;
    auto value = json_util::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto version = value->find("version");
    if (version == value->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

}  // namespace

fs::path node_binary(const fs::path& data_dir) { return data_dir / "runtime" / "node" / "bin" / "node"; }

fs::path connector_binary(const fs::path& data_dir) { return data_dir / "connector" / "cloudflared"; }

fs::path npm_cli(const fs::path& data_dir) {
    return data_dir / "runtime" / "node" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
}

// Only standard output is read; it is turned into UTF-8 with bad bytes replaced, then trimmed.
std::optional<std::string> version_output(const fs::path& program) {
    process::Options options;
    options.capture_stderr = false;
    auto ran = process::run({program.string(), "--version"}, options);
    if (!ran || !ran->success()) return std::nullopt;
    return std::string(process::trim(process::lossy_utf8(ran->out)));
}

Versions installed_versions(const fs::path& data_dir) {
    Versions versions;
    // An empty answer is no version: the map never holds an empty value.
    if (auto node = version_output(node_binary(data_dir)); node && !node->empty()) versions["node"] = std::move(*node);
    // Node's whole trimmed answer is its version, while the connector's and Git's answers give
    // their third word.
    if (auto connector = third_word(version_output(connector_binary(data_dir)))) {
        versions["connector"] = std::move(*connector);
    }
    if (auto git = third_word(version_output(data_dir / "git" / "cmd" / "git.exe"))) versions["git"] = std::move(*git);
    const fs::path modules = data_dir / "engine" / "node_modules";
    // Engine and viewer versions come from fixed package folders under node_modules, not from the
    // package names in the manifest entry.
    if (auto engine = package_version(modules / "@cloudcli-ai" / "cloudcli" / "package.json")) {
        versions["engine"] = std::move(*engine);
    }
    if (auto viewer = package_version(modules / "@novnc" / "novnc" / "package.json")) {
        versions["viewer"] = std::move(*viewer);
    }
    return versions;
}

// The pointers point into `parts`, which outlives this call. A part is outdated when `installed`
// lacks it or its text differs exactly from the pin; Git is checked only when the entry has it,
// even if an installed Git is present.
std::vector<std::string> outdated(const Versions& installed, const Parts& parts) {
    std::vector<std::pair<std::string, const std::string*>> pinned{{"node", &parts.node.version},
                                                                   {"connector", &parts.connector.version}};
    if (parts.git) pinned.emplace_back("git", &parts.git->version);
    pinned.emplace_back("engine", &parts.engine.version);
    pinned.emplace_back("viewer", &parts.viewer.version);
    std::vector<std::string> out;
    for (const auto& [name, version] : pinned) {
        const auto found = installed.find(name);
        if (found == installed.end() || found->second != *version) out.push_back(name);
    }
    return out;
}

}  // namespace corvane::parts
