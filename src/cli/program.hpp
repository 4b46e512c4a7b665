// The entry of the corvane program: usage, version, the terminal verbs and the services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// The project's version, as the build declares it (both programs report the same).
std::string_view version();

std::string usage_text();

// The argument list with the program's own name first; answers the exit status.
int main(const std::vector<std::string>& args);

}  // namespace corvane::cli
