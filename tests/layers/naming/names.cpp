// Names the naming check must refuse or let pass; each declaration's comment gives the
// verdict, the name and why. Not built: the naming test checks this file alone.
#include <cstddef>

namespace fixture {

constexpr int wrong_limit = 8;        // refused: wrong_limit, a constexpr constant in lower_case
constexpr int kRightLimit = 8;        // passes: kRightLimit, a constexpr constant as kCamelCase
const char* const greeting = "hi";    // refused: greeting, a global constant without the k
const char* const kFarewell = "bye";  // passes: kFarewell, a global constant as kCamelCase

enum Plain {
    FirstPlain,    // refused: FirstPlain, an enumerator in CamelCase
    second_plain,  // passes: second_plain, an enumerator in lower_case
};

enum class Shade {
    Light,  // refused: Light, a scoped enumerator in CamelCase
    dark,   // passes: dark, a scoped enumerator in lower_case
};

struct Limits {
    static constexpr std::size_t most_rows = 4;     // refused: most_rows, a constant member in lower_case
    static constexpr std::size_t kMostColumns = 4;  // passes: kMostColumns, a constant member as kCamelCase
};

int sum(int n) {
    constexpr int step_size = 2;            // refused: step_size, a local constexpr constant in lower_case
    static const int cached_total = n * 2;  // refused: cached_total, a static constant in lower_case
    const int computed_value = n + step_size + cached_total;  // passes: computed_value, a computed local
    int running = computed_value;                             // passes: running, a variable
    return running + wrong_limit + kRightLimit + Limits::most_rows + Limits::kMostColumns + FirstPlain;
}

}  // namespace fixture
