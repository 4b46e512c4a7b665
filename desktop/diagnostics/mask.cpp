#include "diagnostics/mask.hpp"

#include "agent.hpp"
#include "json_util.hpp"
#include "phone_key.hpp"
#include "process.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace corvane::desktop::diagnostics {
namespace {

// A word character of the keys' alphabet, or a hyphen. Plain \w under UCP is a different
// class (it lacks the join controls and several marks' neighbours), so it is spelt out.
constexpr std::string_view kWordOrHyphen = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}-])";

// The prefix as literal pattern text, whatever characters it holds.
std::string escaped(std::string_view literal) {
    std::string out;
    for (const char c : literal) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) out += '\\';
        out += c;
    }
    return out;
}

std::array<std::string, 5> pattern_texts() {
    const std::string word(kWordOrHyphen);
    return {
        // A JSON Web Token in compact form: the complete token goes before pattern 2
        // could take only its first part.
        "eyJ" + word + "+\\." + word + "+\\." + word + "*",
        // Base64 or base64url text of a JSON object.
        "eyJ[A-Za-z0-9_=+/-]{20,}",
        // The account service's tokens and the phone keys share one prefix.
        escaped(kPhoneKeyPrefix) + word + "+",
        // The coding agent vendor's API keys.
        escaped(agent::kApiKeyPrefix) + word + "+",
        // "<digits>|<secret>" tokens.
        "\\d+\\|[A-Za-z0-9]{20,}",
    };
}

struct CodeFree {
    void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

struct Patterns {
    std::array<Code, 5> compiled;
};

Code compile(const std::string& text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP, &error,
                            &offset, nullptr));
    if (!code) {
        // Constant patterns: a failure here is a broken build, not a run-time condition.
        std::array<PCRE2_UCHAR, 256> message{};
        pcre2_get_error_message(error, message.data(), message.size());
        throw std::logic_error("masking pattern does not compile: " +
                               std::string(reinterpret_cast<char*>(message.data())));
    }
    // Without a JIT on this processor the interpreter gives the same matches.
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    return code;
}

const Patterns& patterns() {
    static const Patterns kCompiled = [] {
        Patterns made;
        const auto texts = pattern_texts();
        for (std::size_t i = 0; i < texts.size(); ++i) made.compiled[i] = compile(texts[i]);
        return made;
    }();
    return kCompiled;
}

// One pass of one pattern over the whole text: each leftmost greedy match replaced, the
// search going on after it in the text of this pass.
std::string replace_all(const pcre2_code* code, const std::string& text) {
    const std::uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    std::string out(text.size() + 64, '\0');
    for (;;) {
        PCRE2_SIZE length = out.size();
        const int done = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                                          nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(kHidden.data()),
                                          kHidden.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (done == PCRE2_ERROR_NOMEMORY) {
            out.assign(length, '\0');
            continue;
        }
        if (done < 0) return text;  // no error is possible with these patterns on valid text
        out.resize(length);
        return out;
    }
}

std::string replace_literal(std::string text, std::string_view value) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
        out.append(text, from, at - from);
        out += kHidden;
        from = at + value.size();
    }
    if (from == 0) return text;
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace

std::string mask(std::string_view text) {
    std::string current = process::lossy_utf8(text);
    for (const Code& code : patterns().compiled) current = replace_all(code.get(), current);
    return current;
}

std::vector<std::string> secret_values(const SecretStore& secrets) {
    static constexpr std::array<std::string_view, 5> kNames = {"agent-api-key", "control-key", "engine-password",
                                                               "platform-token", "tunnel-token"};
    std::vector<std::string> values;
    for (const std::string_view name : kNames) {
        auto value = secrets.get(name);
        if (value && value->size() >= kShortestHiddenValue) values.push_back(std::move(*value));
    }
    return values;
}

std::string mask(std::string_view text, const std::vector<std::string>& values) {
    std::vector<std::string_view> ordered(values.begin(), values.end());
    // A value that holds another must go first, or only its middle would be hidden.
    std::ranges::sort(ordered, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string current = process::lossy_utf8(text);
    for (const std::string_view value : ordered) {
        if (value.size() >= kShortestHiddenValue) current = replace_literal(std::move(current), value);
    }
    return mask(current);
}

}  // namespace corvane::desktop::diagnostics
