// The one error vocabulary of both programs: every fallible operation answers either its
// value or an Error holding one English sentence meant for the person at the computer.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace corvane {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string sentence) : message(std::move(sentence)) {}

    const std::string& text() const noexcept { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that answer nothing on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string sentence) {
    return std::unexpected<Error>(Error(std::move(sentence)));
}

// The operating system's text for an errno value, as the user sees it
// (for example "No such file or directory").
std::string os_error_text(int errnum);

}  // namespace corvane
