// The closing message of "Uninstall…" for each thing the removal can leave behind: it says
// everything is gone only when it is, and names each thing left with why and what to do.
#include "commands/removal_message.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop::commands {
namespace {

using uninstall::Leftovers;

// Item lines come after the head's blank line and are separated from each other by a blank line.
constexpr char kHead[] = "Corvane removed what it could from this computer, but not all of it:\n\n";
constexpr char kTail[] = "\n\nYour projects stay as they are. Corvane closes when you close this message.";
constexpr char kAllGone[] =
    "Corvane is no longer on this computer: its services, its address, its sign-in and its folder are gone. "
    "Your projects stay as they are. Corvane closes when you close this message.";
// The plural follows when both account records are left, the singular when one is.
constexpr char kNotHereAnyMore[] =
    "\nCorvane can't remove them from here any more: the sign-in they need was deleted with the rest.";
constexpr char kNotHereAnyMoreOne[] =
    "\nCorvane can't remove it from here any more: the sign-in it needs was deleted with the rest.";

// Starts from an empty Leftovers, which means nothing is left, and applies the given change; the
// auto parameter accepts any callable.
Leftovers with(auto change) {
    Leftovers left;
    change(left);
    return left;
}

TEST(RemovalMessage, SaysWhatIsLeftAndWhatToDoAboutIt) {
    // One error shared by the address and the sign-in makes them equal, and equal reasons merge
    // into a single line.
    const Error unreachable = platform::unreachable("no route");
    struct Case {
        std::string what;
        Leftovers left;
        std::string text;
    };
    // Each case pairs what the removal left with the exact message expected.
    const Case cases[] = {
        {"nothing left: everything is gone", {}, kAllGone},
        {"the account out of reach for both: one line names the address and the sign-in, and that nothing here "
         "uses them",
         with([&](Leftovers& l) { l.address = l.sign_in = unreachable; }),
         std::string(kHead) +
             "• Your Corvane account still has this computer's address and its sign-in: Corvane couldn't be "
             "reached." +
             kNotHereAnyMore + " Nothing on this computer uses them now." + kTail},
        {"the address and the sign-in left for different reasons: each with its own", with([&](Leftovers& l) {
             l.address = unreachable;
             // A different reason for each record gives each its own line, with one shared "can't
             // remove" sentence after them.
             l.sign_in = platform::status_error(500, "Internal error");
         }),
         std::string(kHead) + "• Your Corvane account still has this computer's address: Corvane couldn't be reached." +
             "\n\n• Your Corvane account still has this computer's sign-in: Corvane answered with an error (500): "
             "Internal error" +
             kNotHereAnyMore + " Nothing on this computer uses them now." + kTail},
        {"only the sign-in left", with([&](Leftovers& l) { l.sign_in = unreachable; }),
         std::string(kHead) + "• Your Corvane account still has this computer's sign-in: Corvane couldn't be reached." +
             kNotHereAnyMoreOne + " Nothing on this computer uses it now." + kTail},
        // The account's own sentences advise what can't help once the sign-in is gone: wait
        // and try again, sign in again.
        {"too many requests: the reason without the advice to try again",
         with([](Leftovers& l) { l.address = platform::too_many_requests(); }),
         std::string(kHead) +
             "• Your Corvane account still has this computer's address: Corvane was too busy to answer." +
             kNotHereAnyMoreOne + " Nothing on this computer uses it now." + kTail},
        {"the sign-in no longer accepted: the address is left, the sign-in had already ended", with([](Leftovers& l) {
             // When both are refused as signed out, only the address is named and the singular
             // sentence follows.
             l.address = platform::signed_out();
             l.sign_in = platform::signed_out();
         }),
         std::string(kHead) +
             "• Your Corvane account still has this computer's address: Corvane no longer accepted this computer's "
             "sign-in." +
             kNotHereAnyMoreOne + " Nothing on this computer uses it now." + kTail},
        {"only the sign-in refused as signed out: the account had ended it already, so nothing is left",
         with([](Leftovers& l) { l.sign_in = platform::signed_out(); }), kAllGone},
        {"services that stay: each named with its reason, and a second removal offered", with([](Leftovers& l) {
             // Each service gets its own line, named by its label, and the advice to run "corvane
             // remove" comes once, after the last.
             l.services = {{"helper", "systemctl failed"}, {"login item", "Permission denied"}};
         }),
         std::string(kHead) + "• The helper is still installed: systemctl failed" +
             "\n\n• The login item is still installed: Permission denied" +
             "\nRun \"corvane remove\" in a terminal to try again." + kTail},
        {"a folder that couldn't be deleted: where it is and why", with([](Leftovers& l) {
             // The folder line gives the path and the reason, then advises a manual check and
             // deletion.
             l.folder = Leftovers::Folder{"/home/ana/.local/share/corvane", "Permission denied"};
         }),
         std::string(kHead) + "• Corvane's folder is still at /home/ana/.local/share/corvane: Permission denied" +
             "\nLook at what is in it, then delete it yourself." + kTail},
        {"everything left at once, in the order the removal ran; with a service left, the account's records may "
         "still be in use",
         with([&](Leftovers& l) {
             // With a service still installed, the account line loses "Nothing on this computer
             // uses them now", and the parts follow the order services, account, folder.
             l.services = {{"connector", "denied"}};
             l.address = l.sign_in = unreachable;
             l.folder = Leftovers::Folder{"/data", "Device or resource busy"};
         }),
         std::string(kHead) + "• The connector is still installed: denied" +
             "\nRun \"corvane remove\" in a terminal to try again." +
             "\n\n• Your Corvane account still has this computer's address and its sign-in: Corvane couldn't be "
             "reached." +
             kNotHereAnyMore + "\n\n• Corvane's folder is still at /data: Device or resource busy" +
             "\nLook at what is in it, then delete it yourself." + kTail},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE names the failing case, and EXPECT lets the loop go on to check the rest.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(removal_message(c.left), c.text);
    }
}

}  // namespace
}  // namespace corvane::desktop::commands
