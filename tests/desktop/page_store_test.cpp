// The embedded page: every file the page's build wrote comes back byte for byte, nothing
// else is found, and damaged bytes answer nothing.
#include "page_store.hpp"

#include "fsutil.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// The folder the page's build wrote into (the build folder's page/).
fs::path built_page() {
    // The build folder comes only from CORVANE_BUILD_DIR, so a run without it fails at once
    // instead of reading some other folder.
    const char* build = std::getenv("CORVANE_BUILD_DIR");
    if (build == nullptr) throw std::runtime_error("CORVANE_BUILD_DIR is not set");
    return fs::path(build) / "page";
}

std::string pack(std::string_view bytes) {
    // The buffer is BrotliEncoderMaxCompressedSize plus 16 spare bytes; size goes in as that
    // capacity and comes back as the length written, which the resize below trims to.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    // Quality 5 with the default window is an ordinary Brotli stream, the format unpack is
    // expected to read.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(PageStore, EveryBuiltFileComesBackByteForByte) {
    std::set<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(built_page())) {
        if (!entry.is_regular_file()) continue;
        // A built file's store path is its place under page/ with forward slashes and a leading
        // slash: page/assets/app.js becomes "/assets/app.js".
        const std::string path = "/" + entry.path().lexically_relative(built_page()).generic_string();
        written.insert(path);
        const auto expected = fsutil::read_file(entry.path());
        ASSERT_TRUE(expected) << path;
        const auto unpacked = page_store::get(page_store::files(), path);
        ASSERT_TRUE(unpacked) << path << " is missing from the store";
        EXPECT_EQ(*unpacked, *expected) << path;
    }
    std::set<std::string> stored;
    for (const auto& file : page_store::files()) stored.insert(std::string(file.path));
    // The loop proves every written file is stored; this equality also proves the store holds
    // nothing the build did not write.
    EXPECT_EQ(stored, written);
    EXPECT_TRUE(written.contains("/index.html"));
    // The store's table must stay ordered by path, checked by projecting each File onto its path.
    EXPECT_TRUE(std::ranges::is_sorted(page_store::files(), {}, &page_store::File::path));
}

TEST(PageStore, ThePageIsTheSetupWindowsAndEachCallIsAFreshCopy) {
    auto first = page_store::get(page_store::files(), "/index.html");
    const auto second = page_store::get(page_store::files(), "/index.html");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->find("<title>Corvane Setup</title>"), std::string::npos);
    // Overwriting the first copy must not change what later calls return, so each get hands back
    // its own string.
    first->assign("changed");
    EXPECT_EQ(page_store::get(page_store::files(), "/index.html"), second);
}

TEST(PageStore, OnlyTheExactPathIsFound) {
    // Each path is one small change from "/index.html": a query, a fragment, no leading slash,
    // other case, dot segments, a doubled or trailing slash, a trailing space, a shorter
    // extension. None may be normalised into a match.
    const char* absent[] = {
        "/index.html?x=1",
        "/index.html#top",
        "index.html",
        "/INDEX.HTML",
        "/Index.html",
        "",
        "/",
        "//index.html",
        "/./index.html",
        "/assets/../index.html",
        "/index.html/",
        "/index.htm",
        "/index.html ",
        "/nothing.js",
    };
    for (const char* path : absent) {
        EXPECT_EQ(page_store::find(page_store::files(), path), nullptr) << path;
        EXPECT_FALSE(page_store::get(page_store::files(), path)) << path;
    }
    // An empty table answers nothing for any path.
    EXPECT_FALSE(page_store::get({}, "/index.html"));
}

TEST(PageStore, DamagedBytesAnswerNothing) {
    const std::string page = "<!doctype html><title>Corvane Setup</title>" + std::string(5000, 'x');
    const std::string packed = pack(page);
    ASSERT_EQ(page_store::unpack(packed), page);
    // Cuts to 0 bytes, 1 byte, half and one short of the end must each fail rather than give back
    // part of the page.
    for (const size_t cut : {size_t{0}, size_t{1}, packed.size() / 2, packed.size() - 1}) {
        EXPECT_FALSE(page_store::unpack(packed.substr(0, cut))) << "cut to " << cut << " bytes";
    }
    // A complete stream followed by extra bytes is rejected as well.
    EXPECT_FALSE(page_store::unpack(packed + "trailing")) << "bytes after the stream";
    EXPECT_FALSE(page_store::unpack("not brotli at all, just some text"));

    // Entries of a table are looked up by exact path and unpacked on each call.
    const page_store::File table[] = {{"/a.js", packed.substr(0, packed.size() - 1)}, {"/b.css", packed}};
    EXPECT_FALSE(page_store::get(table, "/a.js"));
    EXPECT_EQ(page_store::get(table, "/b.css"), page);
}

TEST(PageStore, ContentTypesFollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-x1.js", "text/javascript"},
        {"/assets/index-x1.css", "text/css"},
        {"/assets/plex-sans-x1.woff2", "font/woff2"},
        {"/assets/logo.svg", "image/svg+xml"},
        {"/assets/data.bin", "application/octet-stream"},
        {"/assets/js", "application/octet-stream"},
    };
    // Only the extension counts: "/assets/js" has no dot, so it falls to application/octet-stream
    // like the unknown ".bin".
    for (const auto& [path, type] : cases) EXPECT_EQ(page_store::content_type(path), type) << path;
}

}  // namespace
}  // namespace corvane::desktop
