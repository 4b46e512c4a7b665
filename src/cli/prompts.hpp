// The terminal dialogue of the verbs: lines out on standard output, answers in from the
// controlling terminal, so questions still reach the person when the streams are
// redirected, and a process without a terminal gets no answers rather than someone
// else's input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli {

class Ui {
public:
    virtual ~Ui() = default;

    // The text and a line feed.
    virtual void say(std::string_view text) = 0;
    // The text and a space, then one line typed with the echo on. Nothing when there is
    // no terminal, the input ended at once, or the line is not UTF-8; an empty line is
    // the empty text.
    virtual std::optional<std::string> prompt(std::string_view text) = 0;
    // As prompt, with the typing hidden.
    virtual std::optional<std::string> prompt_hidden(std::string_view text) = 0;
    // The question, " [y/N]" and a space; yes only for y or yes, in any case, with white
    // space around it. No answer is no.
    virtual bool ask(std::string_view question) = 0;
};

class TerminalUi final : public Ui {
public:
    void say(std::string_view text) override;
    std::optional<std::string> prompt(std::string_view text) override;
    std::optional<std::string> prompt_hidden(std::string_view text) override;
    bool ask(std::string_view question) override;
};

// One line from /dev/tty. With `hide` the terminal's echo is off while the person types
// and is put back on every way out, an interrupting signal included.
std::optional<std::string> read_line(bool hide);

// The answer in the bytes read: nothing for no bytes or bytes that are not UTF-8,
// otherwise the text without the carriage returns and line feeds at its end.
std::optional<std::string> answer_from_bytes(std::string bytes);

// The text without Unicode white space at either end (the text must be UTF-8).
std::string_view trim_white(std::string_view text) noexcept;

// Whether a yes/no answer means yes.
bool is_yes(std::string_view answer);

}  // namespace corvane::cli
