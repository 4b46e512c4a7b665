/*
 * Suggests projects folders by walking the fixed candidate names under a home folder, one call at
 * a time. A Scan holds the position, and each next_candidate call keeps only names that stat as
 * folders, following links. count_repos then counts the entries inside each kept folder that hold
 * a ".git", and sort_by_repos orders the collected folders by that count.
 */
#include "projects.hpp"

#include "process.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace corvane {

// ordered_json keeps insertion order, so the members come out as path, repos, protected.
nlohmann::ordered_json to_json(const Folder& folder) {
    nlohmann::ordered_json out;
    out["path"] = folder.path;
    out["repos"] = folder.repos;
    out["protected"] = folder.is_protected;
    return out;
}

namespace projects {
namespace {

// stat follows links, and any failure, whether missing or refused, counts as no status.
bool has_status(const fs::path& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

// Closes the stream on every return from count_repos; copying is deleted so it is closed once.
// Null when opendir fails.
class DirHandle {
public:
    explicit DirHandle(const fs::path& path) : dir_(::opendir(path.c_str())) {}
    ~DirHandle() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    DIR* get() const noexcept { return dir_; }

private:
    DIR* dir_;
};

}  // namespace

std::optional<fs::path> existing_folder(const fs::path& home, std::string_view name) {
    fs::path path = home / fs::path(name);
    struct stat st {};
    if (!has_status(path, &st) || !S_ISDIR(st.st_mode)) return std::nullopt;
    return path;
}

std::optional<Folder> next_candidate(Scan& scan) {
    while (scan.position < kCandidateNames.size()) {
        // The position advances before the test, so a missing name is never retried and a scan
        // ends after the seven names.
        const auto name = kCandidateNames[scan.position++];
        if (auto path = existing_folder(scan.home, name)) {
            Folder folder;
            folder.path = process::lossy_utf8(path->native());
            folder.repos = count_repos(*path);
            return folder;
        }
    }
    return std::nullopt;
}

std::uint64_t count_repos(const fs::path& folder) {
    DirHandle dir(folder);
    if (dir.get() == nullptr) return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Skipping "." and ".." keeps folder/./.git from counting the folder itself and
        // folder/../.git from counting its parent.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st {};
        if (has_status(folder / entry->d_name / ".git", &st)) ++count;
    }
    return count;
}

void sort_by_repos(std::vector<Folder>& folders) {
    // Counts [2, 5, 2] become [5, 2, 2], and the two 2s keep their order.
    std::ranges::stable_sort(folders, [](const Folder& a, const Folder& b) { return a.repos > b.repos; });
}

}  // namespace projects
}  // namespace corvane
