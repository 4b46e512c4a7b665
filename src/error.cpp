#include "error.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace corvane {

std::string swallowed_text(std::exception_ptr thrown) {
    if (!thrown) return "nothing was thrown";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "an exception of no standard type";
    }
}

void report_swallowed(std::string_view where, std::exception_ptr thrown) {
    // One write for the whole line, so that lines of several threads never interleave.
    const std::string line = std::string(where) + ": " + swallowed_text(thrown) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace corvane
