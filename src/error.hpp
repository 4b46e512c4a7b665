// The one error vocabulary of both programs: every fallible operation answers either its
// value or an Error holding one English sentence meant for the person at the computer,
// and a kind for the few failures that callers tell apart.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// What a caller may act on besides showing the sentence. Most failures are simply
// `failed`: the sentence is all there is to them.
enum class ErrorKind : std::uint8_t {
    failed,
    // The account service's answers, which the heartbeat, setup and the sign-in screens
    // tell apart: a wrong code, too many wrong codes, too many requests, an address that
    // couldn't be created, a sign-in the service no longer accepts, any other failure
    // status (or a reply that doesn't fit), and no answer at all.
    invalid_code,
    too_many_attempts,
    too_many_requests,
    address_failed,
    signed_out,
    service_status,
    unreachable,
    // More was offered than the limit takes (a request body held in memory, a download).
    too_large,
};

class Error {
public:
    Error() = default;
    explicit Error(std::string sentence, ErrorKind kind = ErrorKind::failed, std::string detail = {})
        : text_(std::move(sentence)), detail_(std::move(detail)), kind_(kind) {}

    ErrorKind kind() const noexcept { return kind_; }
    // The sentence for the user.
    const std::string& text() const noexcept { return text_; }
    // What lies under the sentence, for a developer (the account service's own message,
    // the transport's failure); never shown on its own. Usually empty.
    const std::string& detail() const noexcept { return detail_; }

    bool operator==(const Error&) const = default;

private:
    std::string text_;
    std::string detail_;
    ErrorKind kind_ = ErrorKind::failed;
};

// The sentence a person is shown for a failure that brought none of its own. The setup
// window's page shows it too and takes it from the build, which writes it from here.
inline constexpr std::string_view kFallbackSentence = "Something went wrong. Try again.";

// A value or an Error: std::expected under a name of its own, so that a caller cannot drop
// it unread (a failure lost that way reads as success). The constructors and assignments
// are the base's.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Expected = std::expected<T, Error>;

public:
    using std::expected<T, Error>::expected;
    using std::expected<T, Error>::operator=;

    // A comparison as the base compares: without it, the base's comparisons would each need
    // a conversion of this class to the base, and C++20 finds them ambiguous with their
    // own reversed forms.
    template <class Other>
    friend bool operator==(const Result& a, const Other& b) {
        return static_cast<const Expected&>(a) == plain(b);
    }

private:
    template <class U>
    static const std::expected<U, Error>& plain(const Result<U>& result) {
        return result;
    }
    template <class Other>
    static const Other& plain(const Other& other) {
        return other;
    }
};

// For operations that answer nothing on success.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string sentence) { return std::unexpected<Error>(Error(std::move(sentence))); }

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// TRY(result) passes a failure on: when `result` (a Result or Status) holds an Error, the
// enclosing function returns it at once; otherwise the expression is the value (nothing
// for a Status), moved out when `result` is a temporary:
//
//     const std::string text = TRY(fsutil::read_file(path));
//     TRY(save(state, folder));
//
// The enclosing function must answer a Result or Status. It is a GNU statement
// expression (g++ and clang both take it).
//
// CO_TRY(result) is the same for a coroutine, as a statement that gives no value: g++ 12
// cannot compile a co_await or co_return inside a statement expression. A coroutine that
// needs the value names the result first:
//
//     auto socket = co_await connect(endpoint);
//     CO_TRY(socket);
//     use(*socket);
#define CORVANE_TRY_JOIN_(a, b) a##b
#define CORVANE_TRY_NAME_(n) CORVANE_TRY_JOIN_(corvane_try_, n)
#define CORVANE_TRY_(held, ...)                                                        \
    __extension__({                                                                    \
        auto&& held = (__VA_ARGS__);                                                   \
        if (!held) return std::unexpected(std::forward<decltype(held)>(held).error()); \
        std::forward<decltype(held)>(held).value();                                    \
    })
#define TRY(...) CORVANE_TRY_(CORVANE_TRY_NAME_(__COUNTER__), __VA_ARGS__)
#define CORVANE_CO_TRY_(held, ...)                                             \
    if (auto&& held = (__VA_ARGS__); !held) {                                  \
        co_return std::unexpected(std::forward<decltype(held)>(held).error()); \
    } else static_cast<void>(0)
#define CO_TRY(...) CORVANE_CO_TRY_(CORVANE_TRY_NAME_(__COUNTER__), __VA_ARGS__)

// The operating system's text for an errno value, as the user sees it
// (for example "No such file or directory").
std::string os_error_text(int errnum);

// What an exception that nobody could answer was, for the developer's eye: its what()
// text, or a note that it was no standard exception.
std::string swallowed_text(std::exception_ptr thrown);

// Writes one line to standard error (the log of a service, the terminal of the desktop):
// `where` + ": " + swallowed_text(thrown). For work that must go on after an exception
// it had no one to hand to; nothing is written otherwise.
void report_swallowed(std::string_view where, std::exception_ptr thrown);

// What a log says of a failure: its sentence, then ": " and the detail when there is one,
// so that what lies under "Check your internet connection." (a certificate that can't be
// trusted, a refused connection) is written down somewhere.
std::string failure_text(const Error& error);

// Writes one line to standard error: `where` + ": " (when `where` is not empty) +
// failure_text(error). For the place where a failure becomes a sentence for the person,
// or is dropped: the sentence stays as it is; the line is for whoever reads the log.
// Never for the terminal program's own output, whose lines are its interface.
void report_failure(const Error& error, std::string_view where = {});

}  // namespace corvane
