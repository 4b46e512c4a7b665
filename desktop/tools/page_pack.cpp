// Build-time tool: packs every file of the built page folder with Brotli and writes a C++
// source holding them as page_store::files(), sorted by path so the program can look a
// path up by binary search.
//   page_pack <page folder> <output .cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + file.string());
    return std::move(bytes).str();
}

std::string pack(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("Brotli could not pack a file");
    }
    out.resize(size);
    return out;
}

// A C++ string literal holding any bytes: octal escapes keep it valid whatever follows.
std::string literal(const std::string& bytes) {
    std::string out = "\"";
    int column = 0;
    for (const unsigned char c : bytes) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\%03o", c);
        out += escaped;
        if (++column == 40) {
            out += "\"\n    \"";
            column = 0;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: page_pack <page folder> <output .cpp>\n";
        return 2;
    }
    try {
        const fs::path root = argv[1];
        std::vector<std::pair<std::string, fs::path>> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            files.emplace_back("/" + entry.path().lexically_relative(root).generic_string(), entry.path());
        }
        if (files.empty()) throw std::runtime_error("the page folder " + root.string() + " holds no files");
        std::ranges::sort(files);

        std::ostringstream source;
        source << "// Generated at build time from " << root.string() << ".\n"
               << "#include \"page_store.hpp\"\n\n"
               << "namespace corvane::desktop::page_store {\n"
               << "namespace {\n\n"
               << "using namespace std::string_view_literals;\n\n"
               << "constexpr File kFiles[] = {\n";
        for (const auto& [path, file] : files) {
            source << "    {" << literal(path) << "sv,\n     " << literal(pack(read_whole(file))) << "sv},\n";
        }
        source << "};\n\n"
               << "}  // namespace\n\n"
               << "std::span<const File> files() noexcept { return kFiles; }\n\n"
               << "}  // namespace corvane::desktop::page_store\n";

        const fs::path output = argv[2];
        const fs::path temporary = output.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << source.str();
            if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
        }
        fs::rename(temporary, output);
    } catch (const std::exception& error) {
        std::cerr << "page_pack: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
