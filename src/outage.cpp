#include "outage.hpp"

namespace corvane {

bool Outages::begins(std::string_view source) {
    const std::lock_guard guard(lock_);
    return under_way_.emplace(source).second;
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
