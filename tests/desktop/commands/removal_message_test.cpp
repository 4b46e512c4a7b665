// The closing message of "Uninstall…" for each thing the removal can leave behind: it says
// everything is gone only when it is, and names each thing left with why and what to do.
#include "commands/removal_message.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop::commands {
namespace {

using uninstall::Leftovers;

constexpr char kHead[] = "Corvane removed what it could from this computer, but not all of it:\n\n";
constexpr char kTail[] = "\n\nYour projects stay as they are. Corvane closes when you close this message.";
constexpr char kUnreachable[] = "Can't reach Corvane. Check your internet connection.";
constexpr char kSignedOut[] = "You're signed out. Sign in again.";

Leftovers with(auto change) {
    Leftovers left;
    change(left);
    return left;
}

TEST(RemovalMessage, SaysWhatIsLeftAndWhatToDoAboutIt) {
    struct Case {
        std::string what;
        Leftovers left;
        std::string text;
    };
    const Case cases[] = {
        {"nothing left: everything is gone",
         {},
         "Corvane is no longer on this computer: its services, its address, its sign-in and its folder are gone. "
         "Your projects stay as they are. Corvane closes when you close this message."},
        {"the account out of reach for both: one line names the address and the sign-in",
         with([](Leftovers& l) { l.address = l.sign_in = kUnreachable; }),
         std::string(kHead) +
             "• Your Corvane account still has this computer's address and its sign-in: " + kUnreachable +
             "\nCorvane can't remove them from here any more: the sign-in they need was deleted with the rest." +
             kTail},
        {"the address and the sign-in left for different reasons: each with its own", with([](Leftovers& l) {
             l.address = kUnreachable;
             l.sign_in = kSignedOut;
         }),
         std::string(kHead) + "• Your Corvane account still has this computer's address: " + kUnreachable +
             "\n\n• Your Corvane account still has this computer's sign-in: " + kSignedOut +
             "\nCorvane can't remove them from here any more: the sign-in they need was deleted with the rest." +
             kTail},
        {"only the sign-in left", with([](Leftovers& l) { l.sign_in = kUnreachable; }),
         std::string(kHead) + "• Your Corvane account still has this computer's sign-in: " + kUnreachable +
             "\nCorvane can't remove it from here any more: the sign-in it needs was deleted with the rest." + kTail},
        {"services that stay: each named with its reason, and a second removal offered", with([](Leftovers& l) {
             l.services = {{"helper", "systemctl failed"}, {"login item", "Permission denied"}};
         }),
         std::string(kHead) + "• The helper is still installed: systemctl failed" +
             "\n\n• The login item is still installed: Permission denied" +
             "\nRun \"corvane remove\" in a terminal to try again." + kTail},
        {"a folder that couldn't be deleted: where it is and why", with([](Leftovers& l) {
             l.folder = Leftovers::Folder{"/home/ana/.local/share/corvane", "Permission denied"};
         }),
         std::string(kHead) + "• Corvane's folder is still at /home/ana/.local/share/corvane: Permission denied" +
             "\nLook at what is in it, then delete it yourself." + kTail},
        {"everything left at once, in the order the removal ran", with([](Leftovers& l) {
             l.services = {{"connector", "denied"}};
             l.address = l.sign_in = kUnreachable;
             l.folder = Leftovers::Folder{"/data", "Device or resource busy"};
         }),
         std::string(kHead) + "• The connector is still installed: denied" +
             "\nRun \"corvane remove\" in a terminal to try again." +
             "\n\n• Your Corvane account still has this computer's address and its sign-in: " + kUnreachable +
             "\nCorvane can't remove them from here any more: the sign-in they need was deleted with the rest." +
             "\n\n• Corvane's folder is still at /data: Device or resource busy" +
             "\nLook at what is in it, then delete it yourself." + kTail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(removal_message(c.left), c.text);
    }
}

}  // namespace
}  // namespace corvane::desktop::commands
