// The sanitizer build's leak suppressions, read by LeakSanitizer at exit: allocations that
// GTK, GLib and WebKitGTK keep for the life of the process. Never our own code.
#include <string_view>

namespace corvane::embedded {
std::string_view leak_suppressions() noexcept;
}

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return corvane::embedded::leak_suppressions().data(); }
