// corvane_page_facts <module.js>: writes what the setup page must know exactly as the
// programs know it (the texts the address stages are reported by, the sentence for a
// failure that brought none) as a JavaScript module that the page's build imports. The
// page keeps no copy of its own to drift apart.
#include "error.hpp"
#include "ids.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

template <typename List>
std::string js_list(const List& texts) {
    auto list = nlohmann::json::array();
    for (const auto text : texts) list.push_back(std::string(text));
    return "Object.freeze(" + list.dump() + ")";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: corvane_page_facts <module.js>\n";
        return 2;
    }
    const std::string module =
        "// Written by the build from src/ids.hpp and src/error.hpp; change the facts there.\n"
        "export const ADDRESS_STAGES = " +
        js_list(corvane::ids::kAddressStages) + ";\n" +
        "export const FALLBACK_SENTENCE = " + nlohmann::json(corvane::kFallbackSentence).dump() + ";\n";
    // Whole or not at all: a page build must never read half a module.
    const std::string target = argv[1];
    const std::string staged = target + ".new";
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << module;
    out.close();
    if (!out || std::rename(staged.c_str(), target.c_str()) != 0) {
        std::cerr << "corvane_page_facts: couldn't write " << target << "\n";
        return 1;
    }
    return 0;
}
