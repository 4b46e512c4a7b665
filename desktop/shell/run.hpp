// The desktop program's window system: GTK 3 with WebKitGTK 4.1. One window, "main",
// showing the embedded page; one running program per user (a second start only shows the
// window); the page's commands and the native side's events over one bridge.
#pragma once

#include "dispatch.hpp"
#include "page_store.hpp"

#include <span>

namespace corvane::desktop::shell {

struct Options {
    bool background = false;                 // started with --background
    dispatch::Lookup lookup = nullptr;       // the window commands by name
    std::span<const page_store::File> page;  // the page's files, sorted by path
};

// Turns the signals that end the program (SIGTERM, SIGINT, SIGHUP) into a Quit on the main
// thread, unless it was started with them ignored. Call it first of all: until it runs, a
// logout ends the program by the signal's default action. GLib's signal sources need no
// display. `run` calls it too; a second call does nothing.
void catch_end_signals();

// Builds the application record, then runs the window system until the program is told to
// quit, and ends the process there with the status it was told. Answers only when the
// window system could not start (the failure status). Call it on the process's main
// thread, once.
int run(const Options& options);

}  // namespace corvane::desktop::shell
