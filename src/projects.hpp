// Suggestions for the projects folder: the usual folders of software developers in the
// home folder, each with the number of Git repositories directly inside it.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A candidate projects folder.
struct Folder {
    std::string path;
    std::uint64_t repos = 0;
    bool is_protected = false;  // "protected" in the record

    bool operator==(const Folder&) const = default;
};

// {"path", "repos", "protected"}, in that order.
nlohmann::ordered_json to_json(const Folder& folder);

namespace projects {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 7> kCandidateNames = {
    "Projects", "PhpstormProjects", "Code", "Sites", "Developer", "src", "workspace",
};

// Where a scan of the candidate names stands. An empty home makes the names relative to
// the working folder.
struct Scan {
    fs::path home;
    std::size_t position = 0;
};

// The next candidate name that exists as a folder (links followed), or none once the
// names are used up.
std::optional<Folder> next_candidate(Scan& scan);

// home/name when that is an existing folder (links followed).
std::optional<fs::path> existing_folder(const fs::path& home, std::string_view name);

// How many entries directly inside the folder hold a ".git" of any kind (links
// followed). A folder that cannot be listed counts 0.
std::uint64_t count_repos(const fs::path& folder);

// Most repositories first; equal counts keep their order.
void sort_by_repos(std::vector<Folder>& folders);

}  // namespace projects
}  // namespace corvane
