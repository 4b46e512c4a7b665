// The entry of the corvane program: usage, version, the terminal verbs and the services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

inline constexpr std::string_view kVersion = "0.2.0";

std::string usage_text();

// The argument list with the program's own name first; answers the exit status.
int main(const std::vector<std::string>& args);

}  // namespace corvane::cli
