/*
 * Turns the feed template into a request address for this build, asks it over HTTP and reads the
 * answer into an offer. The status is judged first, then the JSON version is compared with the
 * running one. Only for an update are the download's url and signature read, from the top-level
 * object or from this target and processor's entry under platforms.
 */
#include "updates/feed.hpp"

#include "config.hpp"
#include "http_client.hpp"
#include "json_util.hpp"
#include "updates/semver.hpp"

namespace corvane::desktop::updates {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    // The next search starts after the inserted value, so a value that itself contains the
    // placeholder is not replaced again; for example "{{arch}}/{{arch}}" becomes "x86_64/x86_64"
    // on x86-64.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

std::optional<std::string> text_member(const json_util::ordered_json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string_view target() noexcept { return "linux"; }

std::string_view arch() noexcept {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#error "no update feed for this processor"
#endif
}

std::string feed_address(std::string_view feed, std::string_view current_version) {
    std::string address(feed);
    replace_all(address, "{{target}}", target());
    replace_all(address, "{{arch}}", arch());
    replace_all(address, "{{current_version}}", current_version);
    return address;
}

Result<std::optional<Offer>> read_feed(unsigned status, std::string_view body, std::string_view current_version) {
    if (status == 204) return std::nullopt;
    if (status != 200) return fail("the update server answered with status " + std::to_string(status));
    // Built once and returned for every shape error below: not an object, no version text, no
    // download object, or a missing url or signature.
    const auto unreadable = fail("the update server's answer can't be read");
    const auto answer = json_util::parse(body);
    if (!answer || !answer->is_object()) return unreadable;
    auto version = text_member(*answer, "version");
    if (!version) return unreadable;
    const auto offered = parse_version(*version);
    if (!offered) return fail("the update server's version \"" + *version + "\" isn't a semantic version");
    // A running version that doesn't parse makes the whole answer an error rather than an offer.
    const auto running = TRY(parse_version(current_version));
    if (!is_update(*offered, running)) return std::nullopt;

    const json_util::ordered_json* download = &*answer;
    if (const auto platforms = answer->find("platforms"); platforms != answer->end()) {
        // For example "linux-aarch64" on a 64-bit ARM build; a platforms member without this key
        // is an error, not "nothing new".
        const std::string key = std::string(target()) + "-" + std::string(arch());
        if (!platforms->is_object() || !platforms->contains(key)) {
            return fail("the update server has no download for this computer");
        }
        download = &platforms->at(key);
    }
    if (!download->is_object()) return unreadable;
    auto url = text_member(*download, "url");
    auto signature = text_member(*download, "signature");
    if (!url || !signature) return unreadable;
    return Offer{std::move(*version), std::move(*url), std::move(*signature)};
}

Settings configured() {
    return Settings{config::update_feed(), std::string(config::update_pubkey()), std::string(config::version())};
}

Result<std::optional<Offer>> ask_feed(const Settings& settings) {
    http::Request request;
    request.url = feed_address(settings.feed, settings.version);
    request.headers = {{"Accept", "application/json"}};
    auto answer = http::send(request);
    if (!answer) return fail("the update server can't be reached (" + answer.error().text() + ")");
    return read_feed(answer->status, answer->body, settings.version);
}

}  // namespace corvane::desktop::updates
