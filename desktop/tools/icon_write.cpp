// corvane_icon_write <file.png> <size>: writes the application's icon at one size, so the
// icon files of the install come from the same drawing as the window's icon.
#include "picture/app_icon.hpp"

#include <charconv>
#include <fstream>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: corvane_icon_write <file.png> <size>\n";
        return 2;
    }
    const std::string_view text = argv[2];
    int size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size() || size < 1 || size > 1024) {
        std::cerr << "corvane_icon_write: not a size: " << text << "\n";
        return 2;
    }
    const std::string bytes = corvane::desktop::picture::png(corvane::desktop::picture::app_icon(size));
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::cerr << "corvane_icon_write: couldn't write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
