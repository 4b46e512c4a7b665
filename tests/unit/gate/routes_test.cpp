// Where each request goes, from its method and target alone.
#include "gate/routes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::gate {
namespace {

using boost::beast::http::verb;

// One parametrised case: `what` names it in the test output, `method` and `target` go to route_of,
// and `route` and `argument` are what route_of must give back.
struct RouteCase {
    const char* what;
    verb method;
    std::string target;
    Route route;
    std::string argument;
};

// GoogleTest picks up this overload to print a failing case by its description instead of dumping
// its fields.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.what; }

class RouteOf : public ::testing::TestWithParam<RouteCase> {};

// route_of is given the target exactly as sent. The cases below show that a query is dropped,
// percent escapes are not decoded, and a trailing slash or an extra segment changes the route.
TEST_P(RouteOf, ClassifiesByTheRawPath) {
    const auto& c = GetParam();
    const Routed routed = route_of(c.method, c.target);
    EXPECT_EQ(routed.route, c.route) << c.what;
    EXPECT_EQ(routed.argument, c.argument) << c.what;
}

// Tests are named by index because the descriptions hold spaces, which GoogleTest names cannot.
// `argument` carries the pairing request id, the phone id or the screen path. For a screen path
// the query is cut: "/__screen/novnc/core/rfb.js?v=1" gives "/__screen/novnc/core/rfb.js".
INSTANTIATE_TEST_SUITE_P(
    Gate, RouteOf,
    ::testing::Values(
        RouteCase{"health with any method and a query", verb::delete_, "/__corvane/health?x=1", Route::health, ""},
        RouteCase{"health with a slash is forwarded", verb::get, "/__corvane/health/", Route::forward, ""},
        RouteCase{"pairing whatever the method", verb::get, "/__corvane/pair", Route::pair, ""},
        RouteCase{"the engine's sign-in", verb::post, "/api/auth/login", Route::blocked, ""},
        RouteCase{"the engine's registration with a query", verb::get, "/api/auth/register?a", Route::blocked, ""},
        RouteCase{"the sign-in with a trailing slash is forwarded", verb::post, "/api/auth/login/", Route::forward, ""},
        RouteCase{"an encoded path is not decoded", verb::get, "/api/auth/%6Cogin", Route::forward, ""},
        RouteCase{"an empty target is the root", verb::get, "", Route::forward, ""},
        RouteCase{"control status", verb::get, "/__corvane/control/status", Route::control_status, ""},
        RouteCase{"control status with another method", verb::post, "/__corvane/control/status", Route::control_unknown,
                  ""},
        RouteCase{"a repeated control prefix counts once", verb::get, "/__corvane/control//__corvane/control/status",
                  Route::control_status, ""},
        RouteCase{"the prefix without its slash is a segment", verb::get, "/__corvane/control/__corvane/control/status",
                  Route::control_unknown, ""},
        RouteCase{"a new code", verb::post, "/__corvane/control/code?x", Route::control_code, ""},
        RouteCase{"the code's standing", verb::get, "/__corvane/control/code", Route::control_code_standing, ""},
        RouteCase{"a decision names its request", verb::post, "/__corvane/control/pairing/abc", Route::control_decide,
                  "abc"},
        RouteCase{"a decision without an id", verb::post, "/__corvane/control/pairing/", Route::control_decide, ""},
        RouteCase{"a decision with more segments", verb::post, "/__corvane/control/pairing/a/b", Route::control_unknown,
                  ""},
        RouteCase{"settings", verb::put, "/__corvane/control/settings", Route::control_settings, ""},
        RouteCase{"settings with a slash", verb::put, "/__corvane/control/settings/", Route::control_unknown, ""},
        RouteCase{"removing a phone", verb::delete_, "/__corvane/control/phones/0123456789abcdef",
                  Route::control_remove, "0123456789abcdef"},
        RouteCase{"the control prefix needs its slash", verb::get, "/__corvane/control", Route::forward, ""},
        RouteCase{"the screen itself", verb::get, "/__screen", Route::screen, "/__screen"},
        RouteCase{"a viewer file", verb::get, "/__screen/novnc/core/rfb.js?v=1", Route::screen,
                  "/__screen/novnc/core/rfb.js"},
        RouteCase{"a path that only starts like the screen", verb::get, "/__screenshot", Route::forward, ""}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

}  // namespace
}  // namespace corvane::gate
