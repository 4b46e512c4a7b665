#include "outage.hpp"

namespace corvane {

bool Outages::begins(std::string_view source) {
    const std::lock_guard guard(lock_);
    // A repeat finds its source without making a string of it: the polls repeat for as long
    // as the outage lasts.
    if (under_way_.contains(source)) return false;
    under_way_.emplace(source);
    return true;
}

void Outages::ends(std::string_view source) {
    const std::lock_guard guard(lock_);
    if (const auto found = under_way_.find(source); found != under_way_.end()) under_way_.erase(found);
}

void Outages::note(std::string_view source, const Error* failure) {
    if (failure == nullptr) return ends(source);
    if (begins(source)) report_failure(*failure, source);
}

}  // namespace corvane
