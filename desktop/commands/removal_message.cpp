#include "commands/removal_message.hpp"

namespace corvane::desktop::commands {
namespace {

constexpr std::string_view kAllGone =
    "Corvane is no longer on this computer: its services, its address, its sign-in and its folder are gone.";
constexpr std::string_view kSomeLeft = "Corvane removed what it could from this computer, but not all of it:";
constexpr std::string_view kClosing = "Your projects stay as they are. Corvane closes when you close this message.";

// A service that stays can still run and start again at the next log-in; a second removal
// retries it, as it needs neither the folder nor the sign-in.
constexpr std::string_view kServicesHelp = "Run \"corvane remove\" in a terminal to try again.";
// The account's records can only be removed with the sign-in, which the removal deletes
// with the secrets whatever the account service answered: saying "try again" would send
// the person to a removal that skips them.
constexpr std::string_view kAccountHelpOne =
    "Corvane can't remove it from here any more: the sign-in it needs was deleted with the rest.";
constexpr std::string_view kAccountHelpBoth =
    "Corvane can't remove them from here any more: the sign-in they need was deleted with the rest.";
constexpr std::string_view kFolderHelp = "Look at what is in it, then delete it yourself.";

}  // namespace

std::string removal_message(const uninstall::Leftovers& left) {
    if (left.nothing()) return std::string(kAllGone) + ' ' + std::string(kClosing);
    std::string text(kSomeLeft);
    const auto bullet = [&text](const std::string& line) { text += "\n\n• " + line; };
    const auto help = [&text](std::string_view line) { text += "\n" + std::string(line); };

    for (const auto& service : left.services) bullet("The " + service.item + " is still installed: " + service.why);
    if (!left.services.empty()) help(kServicesHelp);

    const std::string account = "Your Corvane account still has this computer's ";
    if (left.address && left.sign_in && *left.address == *left.sign_in) {
        bullet(account + "address and its sign-in: " + *left.address);
    } else {
        if (left.address) bullet(account + "address: " + *left.address);
        if (left.sign_in) bullet(account + "sign-in: " + *left.sign_in);
    }
    if (left.address && left.sign_in) {
        help(kAccountHelpBoth);
    } else if (left.address || left.sign_in) {
        help(kAccountHelpOne);
    }

    if (left.folder) {
        bullet("Corvane's folder is still at " + left.folder->where.string() + ": " + left.folder->why);
        help(kFolderHelp);
    }
    return text + "\n\n" + std::string(kClosing);
}

}  // namespace corvane::desktop::commands
