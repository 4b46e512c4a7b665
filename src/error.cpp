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

namespace {

// One write for the whole line, so that lines of several threads never interleave. A line
// break or another control character inside (a service's message, a file name) would
// split the line or act on a terminal: each becomes a space.
void write_line(std::string line) {
    for (char& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void report_swallowed(std::string_view where, std::exception_ptr thrown) {
    write_line(std::string(where) + ": " + swallowed_text(thrown));
}

std::string failure_text(const Error& error) {
    if (error.text().empty() && error.detail().empty()) return "a failure without a sentence";
    if (error.detail().empty()) return error.text();
    if (error.text().empty()) return error.detail();
    return error.text() + ": " + error.detail();
}

void report_failure(const Error& error, std::string_view where) {
    std::string line(where);
    if (!line.empty()) line += ": ";
    write_line(line + failure_text(error));
}

}  // namespace corvane
