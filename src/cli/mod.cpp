/*
 * Dispatches on the program's first argument. No argument or a help word prints the usage text on
 * standard output, and a version word prints the version. An unrecognised word prints an error,
 * then the usage, on standard error.
 */
#include "cli/mod.hpp"

#include <cstdio>
#include <iostream>

namespace corvane::cli {

// Built afresh from kVersion at each call; it is printed for no argument, for help and after an
// unknown word.
std::string usage_text() {
    std::string text;
    text += "Corvane ";
    text += kVersion;
    text += ": work on this computer from your phone.\n";
    text += "\n";
    text += "Usage:\n";
    text += "  corvane setup     Set up this computer, step by step\n";
    text += "  corvane pair      Show a QR code and let a phone in\n";
    text += "  corvane status    The address, the services and the phones\n";
    text += "  corvane doctor    Run every check again\n";
    text += "  corvane remove    Remove Corvane from this computer\n";
    return text;
}

int main(const std::vector<std::string>& args) {
    // Only the program's own name was given: usage, and exit status 0.
    if (args.size() < 2) {
        std::cout << usage_text() << std::flush;
        return 0;
    }
    const std::string& word = args[1];
    if (word == "-h" || word == "--help" || word == "help") {
        std::cout << usage_text() << std::flush;
        return 0;
    }
    if (word == "-V" || word == "--version" || word == "version") {
        std::cout << "corvane " << kVersion << '\n' << std::flush;
        return 0;
    }
    if (word == "setup" || word == "pair" || word == "status" || word == "doctor" || word == "remove" ||
        word == "run") {
        std::cerr << "corvane " << word << " isn't available in this build yet.\n";
        return 1;
    }
    // Exit status 2 sets an unknown word apart from the 0 of help and version.
    std::cerr << "Unknown command: " << word << "\n\n" << usage_text() << std::flush;
    return 2;
}

}  // namespace corvane::cli
