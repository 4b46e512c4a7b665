// A new build of the desktop program as the updater's suite serves it: a program of this
// computer's own kind, which, started in place of the old one, writes the arguments it was
// started with to the file that CORVANE_TEST_MARKER names.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* marker = std::getenv("CORVANE_TEST_MARKER");
    if (marker == nullptr) return 2;
    std::string line = "new build ran:";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    line += '\n';
    std::FILE* out = std::fopen(marker, "w");
    if (out == nullptr) return 1;
    const bool written = std::fputs(line.c_str(), out) >= 0;
    return std::fclose(out) == 0 && written ? 0 : 1;
}
