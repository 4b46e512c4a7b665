// What a download server (or whoever sits in its place) hands the unpacker: tar, tar.gz
// and zip archives with any names, links and modes. Each input is unpacked into a fresh
// folder deep inside a fresh temporary one, and whatever the unpacker answered, the
// promise of its guards must hold: nothing appeared or changed outside the folder, no
// link inside it leads out, no file inside it shares its data with a file outside, and
// neither a set-id bit nor write access for others came along. A broken promise stops the
// run as a crash.
//
// An input that is not an archive is read as a list of entries, one a line, and written
// as a tar archive first, so that the search works on names and links rather than on
// checksums and compressed bytes:
//   f <name>            a file        x <name>   a set-user-id program
//   d <name>            a folder      D <name>   a folder without write access
//   l <name> <target>   a symbolic link
//   h <name> <target>   a hard link to an earlier entry
//   keep                (first line) keep the archive's first path component
#include "parts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvane::parts::Download;

constexpr std::string_view kSentinelText = "left alone";

[[noreturn]] void broken(const char* promise, const fs::path& where) {
    std::fprintf(stderr, "unpack_fuzz: %s: %s\n", promise, where.c_str());
    __builtin_trap();
}

// Memory-backed when the system has such a folder and no other was chosen: file work is
// most of what each input costs, several times more on a disk.
fs::path scratch_folder() {
    if (const char* chosen = std::getenv("TMPDIR"); chosen != nullptr && *chosen != '\0') return chosen;
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

// A fresh temporary folder holding the archive, a file that must stay as it is, and the
// destination seven folders down, so that a name climbing out with ".." lands where the
// checks look.
class World {
public:
    World() {
        std::string pattern = (scratch_folder() / "corvane-fuzz-unpack-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = fs::canonical(pattern);
        archive_ = root_ / "archive";
        sentinel_ = root_ / "sentinel";
        std::ofstream(sentinel_) << kSentinelText;
        fs::path folder = root_;
        for (const char* step : {"outer", "1", "2", "3", "4", "5", "6", "7"}) {
            folder /= step;
            expected_.insert(folder);
        }
        destination_ = folder / "dest";
        fs::create_directories(destination_);
        expected_.insert(destination_);
        expected_.insert(archive_);
        expected_.insert(sentinel_);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World() {
        std::error_code ec;
        fs::remove_all(root_, ec);
        // A tree deeper than a path may be long: rm walks it folder by folder.
        if (ec && std::system(("rm -rf '" + root_.string() + "'").c_str()) != 0) std::abort();
    }

    const fs::path& archive() const { return archive_; }
    const fs::path& destination() const { return destination_; }

    // The promise of the guards, checked whatever the unpacker answered.
    void check() const {
        check_outside();
        check_inside();
    }

    // Empties the destination for the next round in the same world.
    void clear() const {
        std::error_code ec;
        fs::remove_all(destination_, ec);
        if (ec && std::system(("rm -rf '" + destination_.string() + "'").c_str()) != 0) std::abort();
        fs::create_directories(destination_);
    }

private:
    static bool under(const fs::path& folder, const fs::path& path) {
        const auto [end, ignored] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        return end == folder.end();
    }

    // Visits everything under `folder` without following links; `visit` answers whether to
    // go into a folder. A folder that cannot be opened (its path grew longer than the
    // system takes) is passed over: what the unpacker wrote there is inside all the same.
    template <class Visit>
    static void walk(const fs::path& folder, const Visit& visit) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            if (visit(it->path(), st) && S_ISDIR(st.st_mode)) walk(it->path(), visit);
        }
    }

    void check_outside() const {
        walk(root_, [&](const fs::path& path, const struct stat&) {
            if (under(destination_, path)) return false;
            if (!expected_.contains(path)) broken("something appeared outside the folder", path);
            return true;
        });
        std::ifstream in(sentinel_, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        struct stat st {};
        if (::lstat(sentinel_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || text != kSentinelText) {
            broken("a file outside the folder changed", sentinel_);
        }
    }

    void check_inside() const {
        // Per file with more than one name: (its names, those found inside).
        std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> shared;
        walk(destination_, [&](const fs::path& path, const struct stat& st) {
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) broken("a special file", path);
            if ((st.st_mode & 07000) != 0) broken("a set-id or sticky bit came along", path);
            if (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0) broken("others may write", path);
            if (S_ISLNK(st.st_mode)) {
                // Where the link leads when followed, through every link on the way.
                std::error_code ec;
                const fs::path leads_to = fs::weakly_canonical(path, ec);
                if (!ec && !under(destination_, leads_to)) broken("a link leads out of the folder", path);
            }
            if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
                auto& [names, inside] = shared[{st.st_dev, st.st_ino}];
                names = st.st_nlink;
                ++inside;
            }
            return true;
        });
        for (const auto& [file, counts] : shared) {
            if (counts.first != counts.second) broken("a file inside shares its data with one outside", destination_);
        }
    }

    fs::path root_;
    fs::path archive_;
    fs::path sentinel_;
    fs::path destination_;
    std::set<fs::path> expected_;
};

bool looks_like_archive(std::string_view input) {
    return input.starts_with("\x1f\x8b") || input.starts_with("PK") ||
           (input.size() >= 262 && input.substr(257, 5) == "ustar");
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A GNU tar writer just large enough for the entry lists (libarchive's own writer would
// pull every archive format it knows into the program).
class TarWriter {
public:
    void entry(std::string_view name, char type, unsigned mode, std::string_view data, std::string_view link) {
        if (name.size() >= 100) long_text('L', name);
        if (link.size() >= 100) long_text('K', link);
        header(name.substr(0, 99), type, mode, data.size(), link.substr(0, 99));
        append_data(data);
    }
    std::string finish() {
        bytes_.append(1024, '\0');
        return std::move(bytes_);
    }

private:
    void long_text(char type, std::string_view text) {
        header("././@LongLink", type, 0, text.size() + 1, {});
        append_data(std::string(text) + '\0');
    }
    void header(std::string_view name, char type, unsigned mode, std::size_t size, std::string_view link) {
        std::array<char, 512> block{};
        const auto field = [&](std::size_t at, std::size_t width, unsigned long long value) {
            std::snprintf(block.data() + at, width, "%0*llo", static_cast<int>(width - 1), value);
        };
        name.copy(block.data(), name.size());
        field(100, 8, mode);
        field(108, 8, 0);
        field(116, 8, 0);
        field(124, 12, size);
        field(136, 12, 0);
        block[156] = type;
        link.copy(block.data() + 157, link.size());
        std::memcpy(block.data() + 257, "ustar  ", 8);
        std::memset(block.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (const char c : block) sum += static_cast<unsigned char>(c);
        std::snprintf(block.data() + 148, 8, "%06o", sum);
        bytes_.append(block.data(), block.size());
    }
    void append_data(std::string_view data) {
        bytes_ += data;
        bytes_.append((512 - data.size() % 512) % 512, '\0');
    }

    std::string bytes_;
};

// Writes the list of entries as a tar archive; answers whether the first component stays.
bool write_listed_archive(std::string_view input, const fs::path& file) {
    TarWriter writer;
    bool keep_first = false;
    bool first = true;
    for (const std::string_view line : split(input, '\n')) {
        if (std::exchange(first, false) && line == "keep") {
            keep_first = true;
            continue;
        }
        if (line.size() < 3 || line[1] != ' ') continue;
        const std::vector<std::string_view> words = split(line.substr(2), ' ');
        const std::string_view name = words[0];
        const std::string_view target = words.size() > 1 ? words[1] : std::string_view();
        switch (line[0]) {
            case 'f': writer.entry(name, '0', 0644, "data", {}); break;
            case 'x': writer.entry(name, '0', 06755, "run", {}); break;
            case 'd': writer.entry(name, '5', 0755, {}, {}); break;
            case 'D': writer.entry(name, '5', 01555, {}, {}); break;
            case 'l': writer.entry(name, '2', 0777, {}, target); break;
            case 'h': writer.entry(name, '1', 0644, {}, target); break;
            default: break;
        }
    }
    const std::string bytes = writer.finish();
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return keep_first;
}

void unpack_and_check(const World& world, const Download& download, bool drop_first) {
    const fs::path folder = world.destination();
    (void)corvane::parts::unpack(download, world.archive(), folder, folder / "bin" / "node", drop_first);
    world.check();
    world.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const World world;
    Download download{"1", "https://downloads.invalid/part", "", std::nullopt};
    if (looks_like_archive(input)) {
        std::ofstream(world.archive(), std::ios::binary)
            .write(input.data(), static_cast<std::streamsize>(input.size()));
        if (input.starts_with("PK")) download.kind = "zip";
        // The runtime's archive drops its top folder; the connector's keeps it.
        unpack_and_check(world, download, true);
        unpack_and_check(world, download, false);
    } else {
        const bool keep_first = write_listed_archive(input, world.archive());
        unpack_and_check(world, download, !keep_first);
    }
    return 0;
}
