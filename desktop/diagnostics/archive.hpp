// The diagnostics archive's writing, apart from where it goes and who is told: the
// entries, their fixed settings, the logs' last lines and the masking of every entry.
#pragma once

#include "error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::diagnostics {

namespace fs = std::filesystem;

// How many lines of each log go into the archive.
inline constexpr std::size_t kTailLines = 500;

// The most bytes of one log that are ever read: a log whose last lines are longer than
// this gives only the whole lines among its last bytes, so a runaway line cannot exhaust
// memory, and the line cut at the limit (and any key in it) is left out.
inline constexpr std::uint64_t kTailByteLimit = 8u << 20;

// The files of `folder` whose extension is exactly "log", in ascending byte order of their
// names. Entries are not looked at further: a folder named x.log is listed too. Nothing
// when the folder cannot be listed.
std::vector<fs::path> log_files(const fs::path& folder);

// The last 500 lines of a text, each followed by one line feed; a carriage return before a
// line feed is part of the break, and text after the last line feed is a line when it is
// not empty.
std::string tail(std::string_view text);

// The tail of a file, read backwards from its end: a log of any size costs no more than
// its last 500 lines (at most kTailByteLimit bytes). Invalid UTF-8 becomes U+FFFD. The
// error is the system's text with its number.
Result<std::string> read_tail(const fs::path& file);

// The status snapshot taken before writing.
using StatusObject = nlohmann::ordered_json;

// Creates (or replaces) the archive at `path` and fills it: versions.json, state.json,
// status.json, then "logs/<name>" for each log of `data`/logs. Every entry is masked,
// the values in `hidden` first. On a failure after the file was created, the entries
// added so far are still written as a complete, shorter archive, and the failure is
// answered. Blocking.
Result<fs::path> write_archive(const fs::path& path, const fs::path& data, const StatusObject& status,
                               const std::vector<std::string>& hidden);

}  // namespace corvane::desktop::diagnostics
