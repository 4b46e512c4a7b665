// Deletes one tree with the data folder's deletion and prints the seconds it took, for
// bench/removal.sh, which builds it from two versions of the sources.
#include "fsutil.hpp"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: remove-tree <folder>\n", stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto removed = corvane::fsutil::remove_tree(argv[1]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!removed) {
        std::fprintf(stderr, "%s\n", removed.error().text().c_str());
        return 1;
    }
    std::printf("%.3f\n", took.count());
    return 0;
}
