#include "commands/removal_message.hpp"

#include <optional>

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
// with the secrets whatever the account service answered: saying "try again" or "check your
// internet connection" would send the person to a removal that skips them.
constexpr std::string_view kAccountHelpOne =
    "Corvane can't remove it from here any more: the sign-in it needs was deleted with the rest.";
constexpr std::string_view kAccountHelpBoth =
    "Corvane can't remove them from here any more: the sign-in they need was deleted with the rest.";
// True once the services are gone: the connector no longer carries the address here, and the
// sign-in's token went with the secrets.
constexpr std::string_view kAccountUnusedOne = " Nothing on this computer uses it now.";
constexpr std::string_view kAccountUnusedBoth = " Nothing on this computer uses them now.";
constexpr std::string_view kFolderHelp = "Look at what is in it, then delete it yourself.";

// Why the account still has a record, without the advice its sentence gives for a sign-in
// that lasts.
std::string account_reason(const Error& error) {
    switch (error.kind()) {
        case ErrorKind::unreachable: return "Corvane couldn't be reached.";
        case ErrorKind::too_many_requests: return "Corvane was too busy to answer.";
        case ErrorKind::signed_out: return "Corvane no longer accepted this computer's sign-in.";
        default: return error.text();
    }
}

}  // namespace

std::string removal_message(const uninstall::Leftovers& left) {
    // A sign-in the account no longer accepts is one it has already ended: nothing of it is
    // left to remove.
    const auto& address = left.address;
    const std::optional<Error> sign_in =
        left.sign_in && left.sign_in->kind() != ErrorKind::signed_out ? left.sign_in : std::nullopt;
    if (left.services.empty() && !address && !sign_in && !left.folder) {
        return std::string(kAllGone) + ' ' + std::string(kClosing);
    }
    std::string text(kSomeLeft);
    const auto bullet = [&text](const std::string& line) { text += "\n\n• " + line; };
    const auto help = [&text](std::string_view line) { text += "\n" + std::string(line); };

    for (const auto& service : left.services) bullet("The " + service.item + " is still installed: " + service.why);
    if (!left.services.empty()) help(kServicesHelp);

    const std::string account = "Your Corvane account still has this computer's ";
    if (address && sign_in && account_reason(*address) == account_reason(*sign_in)) {
        bullet(account + "address and its sign-in: " + account_reason(*address));
    } else {
        if (address) bullet(account + "address: " + account_reason(*address));
        if (sign_in) bullet(account + "sign-in: " + account_reason(*sign_in));
    }
    if (address || sign_in) {
        const bool both = address && sign_in;
        help(both ? kAccountHelpBoth : kAccountHelpOne);
        if (left.services.empty()) text += both ? kAccountUnusedBoth : kAccountUnusedOne;
    }

    if (left.folder) {
        bullet("Corvane's folder is still at " + left.folder->where.string() + ": " + left.folder->why);
        help(kFolderHelp);
    }
    return text + "\n\n" + std::string(kClosing);
}

}  // namespace corvane::desktop::commands
