/*
 * Looks up page files by binary search in the sorted, compiled-in table and inflates each one with
 * Brotli's streaming decoder into a new string on every request; content_type picks the type from
 * the file's suffix. find and get return nothing for an unknown path, and unpack returns nothing
 * when the decoder cannot be created, when the stream is damaged or cut short, or when bytes trail
 * it.
 */
#include "page_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace corvane::desktop::page_store {

const File* find(std::span<const File> table, std::string_view path) {
    // lower_bound compares by File::path, so the table must be sorted in the same byte order; the
    // equality check then turns "first not less" into an exact match.
    const auto at = std::ranges::lower_bound(table, path, {}, &File::path);
    if (at == table.end() || at->path != path) return nullptr;
    return &*at;
}

std::optional<std::string> unpack(std::string_view packed) {
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    // A decoder that cannot be created counts as an undecodable entry.
    if (!decoder) return std::nullopt;
    std::string out;
    auto available_in = packed.size();
    auto next_in = reinterpret_cast<const uint8_t*>(packed.data());
    // Output comes in 16 KiB pieces, so a 40 KiB file takes at least three calls, all but the last
    // returning NEEDS_MORE_OUTPUT.
    std::array<uint8_t, 16384> chunk{};
    for (;;) {
        size_t available_out = chunk.size();
        uint8_t* next_out = chunk.data();
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Produced bytes are appended before the result is looked at, because the call that
        // returns SUCCESS may also have filled the chunk.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not what was packed.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream was cut short
            case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
        }
    }
}

std::optional<std::string> get(std::span<const File> table, std::string_view path) {
    const File* file = find(table, path);
    if (file == nullptr) return std::nullopt;
    return unpack(file->packed);
}

std::string_view content_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},   {".css", "text/css"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"},     {".ttf", "font/ttf"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".ico", "image/x-icon"},   {".json", "application/json"}, {".webp", "image/webp"},
    };
    for (const auto& [extension, type] : kTypes) {
        // The first matching suffix wins and the match is case-sensitive, so "/logo.PNG", or a
        // path that ends in a query, falls through to octet-stream.
        if (path.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

}  // namespace corvane::desktop::page_store
