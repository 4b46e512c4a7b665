/*
 * Classifies a request by method and target into a Route, with the id or path it carries. route_of
 * checks the fixed paths first and hands anything under the control prefix to control_route.
 * control_route strips the prefix, splits the rest with split, and matches the method and segment
 * names.
 */
#include "gate/routes.hpp"

#include "control_api.hpp"

namespace corvane::gate {
namespace {

using control_api::kPathPrefix;

// The control API's rest, "a/b" or "a", taken apart into at most two segments; more
// segments name no route.
struct Segments {
    std::string_view first;
    std::string_view second;
    int count = 0;
};

// Counts segments without collecting them all: "status" gives count 1, and "pairing/abc" gives
// first "pairing", second "abc" and count 2. "a/b/c" stops at count 3 with second holding "b/c",
// which no route accepts.
Segments split(std::string_view rest) {
    Segments out;
    const auto slash = rest.find('/');
    out.first = rest.substr(0, slash);
    out.count = 1;
    if (slash == std::string_view::npos) return out;
    out.second = rest.substr(slash + 1);
    out.count = out.second.find('/') == std::string_view::npos ? 2 : 3;
    return out;
}

Routed control_route(boost::beast::http::verb method, std::string_view rest) {
    using boost::beast::http::verb;
    while (rest.starts_with(kPathPrefix)) rest.remove_prefix(kPathPrefix.size());
    const Segments segments = split(rest);
    if (segments.count == 1) {
        if (method == verb::get && segments.first == control_api::kStatusRoute) return {Route::control_status, {}};
        if (method == verb::post && segments.first == control_api::kCodeRoute) return {Route::control_code, {}};
        if (method == verb::get && segments.first == control_api::kCodeRoute) return {Route::control_code_standing, {}};
        if (method == verb::put && segments.first == control_api::kSettingsRoute) return {Route::control_settings, {}};
    }
    if (segments.count == 2) {
        if (method == verb::post && segments.first == control_api::kPairingRoute) {
            return {Route::control_decide, segments.second};
        }
        if (method == verb::delete_ && segments.first == control_api::kPhonesRoute) {
            return {Route::control_remove, segments.second};
        }
    }
    return {Route::control_unknown, {}};
}

}  // namespace

Routed route_of(boost::beast::http::verb method, std::string_view target) noexcept {
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty()) path = "/";
    if (path == "/__corvane/health") return {Route::health, {}};
    if (path == "/__corvane/pair") return {Route::pair, {}};
    // These two paths get their own route here rather than falling through to forward at the end.
    if (path == "/api/auth/login" || path == "/api/auth/register") return {Route::blocked, {}};
    if (path.starts_with(kPathPrefix)) return control_route(method, path);
    if (path == "/__screen" || path.starts_with("/__screen/")) return {Route::screen, path};
    return {Route::forward, {}};
}

}  // namespace corvane::gate
