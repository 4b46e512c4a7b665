// What the probe programs share: the real shell over the probe's page, with the probe's own
// commands looked up before the page's vocabulary.
#pragma once

#include "commands/table.hpp"
#include "entry.hpp"
#include "page_store.hpp"
#include "shell/run.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::probe {

template <const auto& extra>
const commands::Command* lookup(std::string_view name) {
    for (const commands::Command& command : extra) {
        if (command.name == name) return &command;
    }
    return commands::find(name);
}

// Runs the program as corvane-desktop runs, with `lookup` in place of the vocabulary alone.
inline int run(int argc, char** argv, dispatch::Lookup lookup) {
    const Route route = desktop::route(std::vector<std::string>(argv, argv + argc));
    return shell::run({.background = route.background, .lookup = lookup, .page = page_store::files()});
}

}  // namespace corvane::desktop::probe
