// The setup page's built files, Brotli-packed at build time and compiled into the program.
// The web view asks for them by path; each answer is a fresh unpacked copy, so nothing is
// kept in memory beyond the packed table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::desktop::page_store {

// One built file: its path inside the page folder with a leading "/", and its bytes
// packed with Brotli.
struct File {
    std::string_view path;
    std::string_view packed;
};

// The page the program embeds, sorted by path (generated at build time from the page's
// build; linked into the program and into the store's tests only).
std::span<const File> files() noexcept;

// The file whose path equals `path` byte for byte (no normalising of case, query or
// fragment), or null. `table` must be sorted by path.
const File* find(std::span<const File> table, std::string_view path);

// The unpacked bytes of a Brotli stream, or nothing when the stream is damaged or cut short.
std::optional<std::string> unpack(std::string_view packed);

// find, then unpack into a new buffer.
std::optional<std::string> get(std::span<const File> table, std::string_view path);

// The content type the web view needs for a file of that name: modules must come as
// text/javascript or the page stays blank.
std::string_view content_type(std::string_view path);

}  // namespace corvane::desktop::page_store
