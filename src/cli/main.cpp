/*
 * Copies the process arguments, the program's name first, and hands them to corvane::cli::main.
 */
#include "cli/program.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return corvane::cli::main(args);
}
