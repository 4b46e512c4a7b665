/*
 * Checks the gate's pairing rules one function at a time: drawing and checking the one-time code,
 * counting misses, reading the phone's request body, bounding its name, and keeping the list of
 * requests that wait for the user. Most tests call the pure functions on a pairing::State by hand
 * with chosen clock values, so each case is a fixed sequence of calls at fixed times. Later tests
 * follow a request from add_request through decide to take, and a consent's wait through promise,
 * tell and answer; the order of those calls decides who hears which outcome. The last test runs
 * the locked PairingState from several threads at once.
 */
#include "gate/pairing.hpp"
#include "json_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gate {
namespace {

using pairing::Decision;

// A state whose code is known, as if new_code had drawn it.
pairing::State with_code(std::string code, std::uint64_t made_at) {
    // Sets only the fields new_code would set, but with a chosen code and clock, so a case can
    // type exact strings: made at 100, the code expires at 100 plus kCodeLifetime.
    pairing::State state;
    state.code = std::move(code);
    state.expires_at = made_at + pairing::kCodeLifetime;
    return state;
}

TEST(GatePairing, CodesAreEightCharactersOfTheAlphabetAndLastTenMinutes) {
    pairing::State state;
    // Misses set beforehand show that each draw resets them to zero, as checked on every round
    // below.
    state.misses = 7;
    std::set<char> seen;
    for (int i = 0; i < 50; ++i) {
        const auto made = pairing::new_code(state, 1000);
        ASSERT_EQ(made.code.size(), 8u);
        for (const char c : made.code) {
            EXPECT_NE(pairing::kCodeAlphabet.find(c), std::string_view::npos) << made.code;
            seen.insert(c);
        }
        // Made at 1000, expiring at 1600: kCodeLifetime is 600 clock units, the ten minutes of the
        // test's name.
        EXPECT_EQ(made.expires_at, 1600u);
        EXPECT_EQ(state.code, made.code);
        EXPECT_EQ(state.misses, 0u);
    }
    // 400 draws from 31 characters: a generator stuck on a few would show here.
    EXPECT_GT(seen.size(), 25u);
    // The string_view holds exactly these five characters with no terminator, and none of them may
    // ever be drawn.
    for (const char confusable : std::string_view("ILO01")) EXPECT_FALSE(seen.contains(confusable));
}

TEST(GatePairing, ANewCodeReplacesTheLastAndLeavesRequestsAlone) {
    pairing::State state;
    // A request added before the codes shows that new_code replaces only the code and leaves the
    // pending list as it was.
    pairing::add_request(state, "waiting", 5);
    const auto first = pairing::new_code(state, 10);
    const auto second = pairing::new_code(state, 11);
    EXPECT_EQ(pairing::undecided(state.pending).size(), 1u);
    // Two draws may by chance give the same code, and then the first would still check true, so
    // the check is skipped in that case.
    if (first.code != second.code) {
        EXPECT_FALSE(pairing::check_code(state, first.code, 12));
    }
    EXPECT_TRUE(pairing::check_code(state, second.code, 12));
}

struct CheckCase {
    const char* what;
    std::string typed;
    // The clock passed to check_code; every case's code was made at 100, so it is valid up to 699.
    std::uint64_t now;
    bool accepted;
};

TEST(GatePairing, TypedCodesAreComparedLeniently) {
    // Spaces and dashes are dropped anywhere and letters are upper-cased, so " -a-b c-d2 3 4 5- "
    // becomes ABCD2345; a tab, an underscore or a letter outside ASCII stays in the text and
    // spoils the match.
    const std::vector<CheckCase> cases = {
        {"as shown", "ABCD2345", 100, true},
        {"lower case, a space and a dash", "abcd - 2345", 100, true},
        {"spaces and dashes anywhere", " -a-b c-d2 3 4 5- ", 100, true},
        {"last second of validity", "ABCD2345", 699, true},
        {"at expiry", "ABCD2345", 700, false},
        {"long after", "ABCD2345", 100000, false},
        {"one character off", "ABCD2346", 100, false},
        {"too short", "ABCD234", 100, false},
        {"too long", "ABCD23456", 100, false},
        {"other blank characters are not dropped", "ABCD\t2345", 100, false},
        {"underscore is not a dash", "ABCD_2345", 100, false},
        {"full-width letters are not ASCII",
         "\xEF\xBC\xA1"
         "BCD2345",
         100, false},
        {"empty", "", 100, false},
        {"a huge text", std::string(100000, ' ') + "ABCD2345", 100, false},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, since a success uses the code up and a miss adds to the
        // count.
        auto state = with_code("ABCD2345", 100);
        EXPECT_EQ(pairing::check_code(state, c.typed, c.now), c.accepted) << c.what;
        EXPECT_EQ(state.code.has_value(), !c.accepted) << c.what;  // used up only by success
        // One call per case: a miss brings the count to 1, while a success leaves it at 0.
        EXPECT_EQ(state.misses, c.accepted ? 0u : 1u) << c.what;
    }
}

TEST(GatePairing, UpperCaseFollowsUnicodeWhereItLandsInTheAlphabet) {
    // Upper-casing can lengthen a text: one typed character that becomes two letters still matches
    // when both land in the code alphabet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ab\xC3\x9F"
         "cdef",
         "ABSSCDEF"},      // sharp s is "SS"
        {"\xC5\xBF"
         "tuvwxyz",
         "STUVWXYZ"},      // long s is "S"
        {"\xEF\xAC\x85"
         "uvwxyz",
         "STUVWXYZ"},  // the "st" ligature is "ST"
        {"\xEF\xAC\x80"
         "ghjkmn",
         "FFGHJKMN"},  // the "ff" ligature is "FF"
    };
    for (const auto& [typed, code] : cases) {
        auto state = with_code(code, 0);
        EXPECT_TRUE(pairing::check_code(state, typed, 1)) << code;
    }
    // The dash and space go and the ASCII letters are upper-cased, but the last character comes
    // back with its bytes as given, since its upper case is not in the alphabet.
    EXPECT_EQ(pairing::normalise_code("a-b c\xC3\xA9"), "ABC\xC3\xA9");
}

TEST(GatePairing, TheTenthMissThrowsTheCodeAway) {
    auto state = with_code("ABCD2345", 100);
    // Nine misses leave the code in place; each call uses a wrong text at a time when the code is
    // still valid.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(pairing::check_code(state, "WRONG", 101));
    EXPECT_TRUE(state.code.has_value());
    EXPECT_FALSE(pairing::check_code(state, "WRONG", 101));  // the tenth
    EXPECT_FALSE(state.code.has_value());
    // Once the tenth miss has thrown the code away, even the right text is refused.
    EXPECT_FALSE(pairing::check_code(state, "ABCD2345", 101));

    // Misses count also when there is no code, or it has expired; only a new code resets them.
    pairing::State none;
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(pairing::check_code(none, "ABCD2345", 1));
    EXPECT_EQ(none.misses, 12u);
    // Only new_code clears the twelve misses, so the fresh code is accepted at once.
    const auto fresh = pairing::new_code(none, 2);
    EXPECT_TRUE(pairing::check_code(none, fresh.code, 3));

    auto expired = with_code("ABCD2345", 0);
    // Made at 0, the code expires at 600, so each check at 600 is a miss though the text is right.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(pairing::check_code(expired, "ABCD2345", 600));
    EXPECT_TRUE(expired.code.has_value());  // an expired code stays until the tenth miss
    EXPECT_FALSE(pairing::check_code(expired, "ABCD2345", 600));
    EXPECT_FALSE(expired.code.has_value());
}

// What a person waiting with a code learns of it: whether it is the one that works, and
// whether wrong codes used it up.
TEST(GatePairing, TheStandingSaysWhichCodeWorksAndWhetherWrongCodesUsedItUp) {
    // Builds the standing of a code that can still be used; the second field is set only when
    // misses used the code up.
    const auto live = [](std::string code) { return CodeStanding{std::move(code), false}; };
    pairing::State none;
    EXPECT_EQ(pairing::standing(none, 1), CodeStanding{});

    auto missed = with_code("ABCD2345", 100);
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(pairing::check_code(missed, "WRONG", 101));
    EXPECT_EQ(pairing::standing(missed, 101), live("ABCD2345"));
    EXPECT_FALSE(pairing::check_code(missed, "WRONG", 101));  // the tenth
    // After the tenth miss the standing has no code and says misses used it up, unlike a code used
    // by success or by expiry, which both give the empty standing.
    EXPECT_EQ(pairing::standing(missed, 101), (CodeStanding{std::nullopt, true}));
    const auto fresh = pairing::new_code(missed, 102);
    EXPECT_EQ(pairing::standing(missed, 103), live(fresh.code));

    auto used = with_code("ABCD2345", 100);
    EXPECT_TRUE(pairing::check_code(used, "ABCD2345", 101));
    EXPECT_EQ(pairing::standing(used, 101), CodeStanding{});

    auto expired = with_code("ABCD2345", 0);
    // Made at 0, the code still shows at 599 and is gone at 600.
    EXPECT_EQ(pairing::standing(expired, 599), live("ABCD2345"));
    EXPECT_EQ(pairing::standing(expired, 600), CodeStanding{});
}

TEST(GatePairing, ACodeIsUsedUpByItsFirstSuccess) {
    auto state = with_code("ABCD2345", 100);
    EXPECT_TRUE(pairing::check_code(state, "ABCD2345", 101));
    EXPECT_FALSE(pairing::check_code(state, "ABCD2345", 101));  // the second phone
}

struct AskCase {
    const char* what;
    std::string body;
    // Empty means parse_ask must refuse the body.
    std::optional<pairing::Ask> expected;
};

TEST(GatePairing, TheRequestBodyIsReadStrictly) {
    using pairing::Ask;
    // An object with code and an optional name, or an array of exactly two, is accepted; an
    // object's unknown members are skipped even when repeated, but a repeated code or name, a
    // wrong type, text after the value, bad UTF-8 or a bare string refuses the whole body.
    const std::vector<AskCase> cases = {
        {"code and name", R"({"code":"AB","name":"Pixel"})", Ask{"AB", "Pixel"}},
        {"name absent", R"({"code":"AB"})", Ask{"AB", std::nullopt}},
        {"name null", R"({"code":"AB","name":null})", Ask{"AB", std::nullopt}},
        {"other members skipped", R"({"x":[1,{}],"code":"AB","x":2})", Ask{"AB", std::nullopt}},
        {"white space around", " \r\n{\"code\":\"AB\"}\n", Ask{"AB", std::nullopt}},
        {"array of code and name", R"(["AB","Pixel"])", Ask{"AB", "Pixel"}},
        {"array with null name", R"(["AB",null])", Ask{"AB", std::nullopt}},
        {"array of code alone", R"(["AB"])", std::nullopt},
        {"array of three", R"(["AB","P","x"])", std::nullopt},
        {"code missing", R"({"name":"P"})", std::nullopt},
        {"code a number", R"({"code":12345678})", std::nullopt},
        {"code null", R"({"code":null})", std::nullopt},
        {"name a number", R"({"code":"AB","name":5})", std::nullopt},
        {"code twice", R"({"code":"AB","code":"AB"})", std::nullopt},
        {"name twice", R"({"code":"AB","name":"a","name":"b"})", std::nullopt},
        {"something after", R"({"code":"AB"} {})", std::nullopt},
        {"truncated", R"({"code":"AB")", std::nullopt},
        {"invalid UTF-8 in a text", "{\"code\":\"A\xFF\"}", std::nullopt},
        {"empty", "", std::nullopt},
        {"a text", R"("AB")", std::nullopt},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pairing::parse_ask(c.body), c.expected) << c.what;
}

TEST(GatePairing, PhoneNamesAreTrimmedBoundedAndNeverEmpty) {
    const std::string e_acute = "\xC3\xA9";
    std::string hundred_accents;
    std::string eighty_accents;
    // 100 and 80 two-byte characters, so the expected name is 160 bytes long.
    for (int i = 0; i < 100; ++i) hundred_accents += e_acute;
    for (int i = 0; i < 80; ++i) eighty_accents += e_acute;
    // In the 79 y case the two leading spaces are trimmed first, leaving 81 characters; the cut at
    // 80 then ends on the space before z, and a blank left at the end by the cut is kept.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "Phone"},
        {"", "Phone"},
        {"   \t\n", "Phone"},
        {"\xE3\x80\x80\xC2\xA0", "Phone"},  // ideographic and no-break spaces
        {"  Ada's Pixel \n", "Ada's Pixel"},
        {"\xE3\x80\x80Pixel\xE3\x80\x80", "Pixel"},
        {"in  between  kept", "in  between  kept"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {std::string(80, 'x'), std::string(80, 'x')},
        {hundred_accents, eighty_accents},  // characters, not bytes
        {"  " + std::string(79, 'y') + " z", std::string(79, 'y') + " "},
        {std::string(1 << 20, 'n'), std::string(80, 'n')},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(pairing::phone_name(given), expected) << given.value_or("<none>").substr(0, 20);
    }
}

TEST(GatePairing, RequestsWaitUndecidedUntilTheUserAnswers) {
    pairing::State state;
    const auto first = pairing::add_request(state, "One", 10);
    const auto second = pairing::add_request(state, "Two", 11);
    // Ids are 16 characters long, and two requests get different ones.
    EXPECT_EQ(first.size(), 16u);
    EXPECT_NE(first, second);
    EXPECT_EQ(pairing::undecided(state.pending), (std::vector<Pending>{{first, "One", 10}, {second, "Two", 11}}));
    // pending_json lists each undecided request as id, name and requested_at, in the order they
    // were added.
    EXPECT_EQ(json_util::dump_compact(control_api::pending_json(pairing::undecided(state.pending))),
              R"([{"id":")" + first + R"(","name":"One","requested_at":10},{"id":")" + second +
                  R"(","name":"Two","requested_at":11}])");

    // decide answers true when it finds the id; the request stays in the list after a decision and
    // only drops out of undecided.
    EXPECT_TRUE(pairing::decide(state.pending, first, false));
    EXPECT_EQ(state.pending[0].decision, Decision::declined);
    EXPECT_TRUE(pairing::decide(state.pending, first, true));  // a later answer overwrites
    EXPECT_EQ(state.pending[0].decision, Decision::allowed);
    // An id that was never issued makes decide return false and change nothing.
    EXPECT_FALSE(pairing::decide(state.pending, "0000000000000000", true));
    EXPECT_EQ(pairing::undecided(state.pending), (std::vector<Pending>{{second, "Two", 11}}));
    EXPECT_EQ(json_util::dump_compact(control_api::pending_json({})), "[]");
}

TEST(GatePairing, TheWaitingSideIsToldOfEachDecisionOutsideTheLock) {
    PairingState pairing;
    std::string id;
    std::vector<std::size_t> told;
    // The hook looks at the state itself: that would deadlock if the lock were still held.
    id = pairing.add_request("Pixel", 5, [&] { told.push_back(pairing.undecided().size()); });
    EXPECT_EQ(pairing.undecided(), (std::vector<Pending>{{id, "Pixel", 5}}));
    EXPECT_TRUE(pairing.decide(id, true));
    // The hook ran once the decision was stored, so it saw no undecided request: 0.
    EXPECT_EQ(told, std::vector<std::size_t>{0});
    EXPECT_TRUE(pairing.decide(id, false));  // decided but not yet taken: still found
    EXPECT_EQ(told.size(), 2u);

    // take without giving up still finds the decided request and removes it; after that decide
    // finds nothing and the hook is not called, so told stays at two.
    const auto taken = pairing.take(id, false);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->decision, Decision::declined);
    EXPECT_FALSE(pairing.decide(id, true));
    EXPECT_EQ(told.size(), 2u);
}

// One who allowed a request, as the pure state keeps them: it notes its own name with each
// outcome it hears, in `heard`, and still listens unless told otherwise.
class NotingListener final : public pairing::Listener {
public:
    NotingListener(std::vector<std::string>& heard, std::string who, bool listening = true)
        : heard_(heard), who_(std::move(who)), listening_(listening) {}
    bool promise() override {
        // Records whether it was asked while listening and answers the same, so a test can see
        // afterwards who was promised.
        promised_ = listening_;
        return listening_;
    }
    void tell(const pairing::Outcome&) override { heard_.push_back(who_); }
    bool promised() const { return promised_; }

private:
    std::vector<std::string>& heard_;
    std::string who_;
    bool listening_;
    bool promised_ = false;
};

struct Consents {
    std::vector<std::string> heard;
    // Every listener it hands out writes into the one heard list, so heard follows the order in
    // which tell was called.
    pairing::Teller teller(std::string who) { return std::make_shared<NotingListener>(heard, std::move(who)); }
};

struct TakeCase {
    const char* what;
    std::vector<std::pair<bool, const char*>> decisions;  // allowed?, who (empty: nobody waits)
    bool give_up;
    std::optional<Decision> taken;                        // nothing: the handler keeps waiting
    // Names expected in heard once each listener in the taken request's awaiting list has been
    // told, in that order.
    std::vector<std::string> awaiting;
};

TEST(GatePairing, AHandlerTakesItsRequestWithTheDecisionAndWhoeverWaitsForTheOutcome) {
    const std::vector<TakeCase> cases = {
        {"undecided, still in time", {}, false, std::nullopt, {}},
        {"undecided when the time is over", {}, true, Decision::undecided, {}},
        {"a consent", {{true, "desktop"}}, false, Decision::allowed, {"desktop"}},
        {"a consent that came just as the time ran out is still acted on",
         {{true, "desktop"}},
         true,
         Decision::allowed,
         {"desktop"}},
        {"a refusal waits for nothing", {{false, ""}}, false, Decision::declined, {}},
        {"two consents both wait",
         {{true, "desktop"}, {true, "terminal"}},
         false,
         Decision::allowed,
         {"desktop", "terminal"}},
        {"a refusal after a consent: the consent hears the refusal",
         {{true, "desktop"}, {false, ""}},
         false,
         Decision::declined,
         {"desktop"}},
        {"a consent after a refusal wins", {{false, ""}, {true, "terminal"}}, false, Decision::allowed, {"terminal"}},
    };
    for (const auto& c : cases) {
        pairing::State state;
        Consents consents;
        // Two requests per case, so the test can check that take removes only the one asked for.
        const auto other = pairing::add_request(state, "Other", 1);
        const auto id = pairing::add_request(state, "Pixel", 2);
        for (const auto& [allowed, who] : c.decisions) {
            // *who tests the first character, so an empty name passes a default Teller.
            EXPECT_TRUE(pairing::decide(state.pending, id, allowed, *who ? consents.teller(who) : pairing::Teller()))
                << c.what;
        }
        // Without giving up, an undecided request is left in place and nothing is returned; when
        // giving up, it is taken as undecided, though a decision that came first still wins.
        const auto taken = pairing::take(state.pending, id, c.give_up);
        ASSERT_EQ(taken.has_value(), c.taken.has_value()) << c.what;
        if (!taken) {
            EXPECT_EQ(state.pending.size(), 2u) << c.what;
            continue;
        }
        EXPECT_EQ(taken->decision, *c.taken) << c.what;
        // Telling each awaiting listener shows who take handed over: a refusal after a consent
        // keeps the consent's listener, and a consent after a refusal holds only its own.
        for (const auto& listener : taken->awaiting) listener->tell({pairing::Outcome::Kind::let_in, {}});
        EXPECT_EQ(consents.heard, c.awaiting) << c.what;
        // Taken out in the same step: a decision now finds nothing, the other request stays.
        EXPECT_FALSE(pairing::decide(state.pending, id, true)) << c.what;
        ASSERT_EQ(state.pending.size(), 1u) << c.what;
        EXPECT_EQ(state.pending[0].id, other) << c.what;
    }
    // A request that is not there counts as undecided.
    pairing::State empty;
    EXPECT_FALSE(pairing::take(empty.pending, "0123456789abcdef", false));
    // Without giving up, a missing id gives nothing, as if the request still waited; when giving
    // up, it gives undecided.
    EXPECT_EQ(pairing::take(empty.pending, "0123456789abcdef", true).value().decision, Decision::undecided);
}

// One step in the life of a consent's wait, and what it gives: for a promise, whether it was
// kept ("kept", "refused"); for a look, the consent's answer then ("none" while it waits on).
enum class Step { promise, tell_let_in, tell_declined, look_in_time, look_late };

// Turns an outcome into the text the wait cases compare against; none stands for a consent that
// still waits.
std::string shown(const std::optional<pairing::Outcome>& outcome) {
    if (!outcome) return "none";
    switch (outcome->kind) {
        case pairing::Outcome::Kind::let_in: return "let in";
        case pairing::Outcome::Kind::declined: return "declined";
        case pairing::Outcome::Kind::timed_out: return "timed out";
        case pairing::Outcome::Kind::save_failed: return "save failed: " + outcome->message;
    }
    return "?";
}

struct ConsentWaitCase {
    const char* what;
    std::vector<std::pair<Step, std::string>> steps;  // each step and what it gives ("" for a tell)
};

// What a consent answers is what came of the phone: once it has said the phone wasn't saved,
// no promise is given and nothing told changes it; once promised, its time no longer ends it.
TEST(GatePairing, AConsentAnswersOnlyWhatCameOfThePhone) {
    // The message a consent gets when its time ends before it was promised or told.
    const std::string too_slow = "save failed: " + std::string(pairing::kSaveTooSlow);
    const std::vector<ConsentWaitCase> cases = {
        {"told in time", {{Step::look_in_time, "none"}, {Step::tell_let_in, ""}, {Step::look_in_time, "let in"}}},
        {"nothing told when its time is over",
         {{Step::look_late, too_slow}, {Step::promise, "refused"}, {Step::tell_let_in, ""}, {Step::look_late, "none"}}},
        {"promised in time and told after its time",
         {{Step::promise, "kept"}, {Step::look_late, "none"}, {Step::tell_let_in, ""}, {Step::look_late, "let in"}}},
        {"told a refusal without a promise", {{Step::tell_declined, ""}, {Step::look_late, "declined"}}},
        {"told before its time, seen after it", {{Step::tell_let_in, ""}, {Step::look_late, "let in"}}},
        {"answers once", {{Step::tell_declined, ""}, {Step::look_in_time, "declined"}, {Step::look_late, "none"}}},
    };
    for (const auto& c : cases) {
        // A fresh wait for each case; answer's second argument says whether the consent's time is
        // over.
        pairing::ConsentWait wait;
        for (const auto& [step, gives] : c.steps) {
            switch (step) {
                case Step::promise: EXPECT_EQ(pairing::promise(wait) ? "kept" : "refused", gives) << c.what; break;
                case Step::tell_let_in: pairing::tell(wait, {pairing::Outcome::Kind::let_in, {}}); break;
                case Step::tell_declined: pairing::tell(wait, {pairing::Outcome::Kind::declined, {}}); break;
                case Step::look_in_time: EXPECT_EQ(shown(pairing::answer(wait, false)), gives) << c.what; break;
                case Step::look_late: EXPECT_EQ(shown(pairing::answer(wait, true)), gives) << c.what; break;
            }
        }
    }
}

struct PromiseCase {
    const char* what;
    std::vector<bool> listening;  // each consent, in order: still listening?
    bool let_in;
};

TEST(GatePairing, APhoneIsLetInOnlyWhenEveryConsentStillWaitsForIt) {
    const std::vector<PromiseCase> cases = {
        {"one consent that waits", {true}, true},
        {"two that wait", {true, true}, true},
        {"one that has answered already", {false}, false},
        {"the first of two has answered already", {false, true}, false},
        {"the second of two has answered already", {true, false}, false},
        {"nobody", {}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> heard;
        std::vector<std::shared_ptr<NotingListener>> listeners;
        std::vector<pairing::Teller> awaiting;
        for (const bool listening : c.listening) {
            listeners.push_back(std::make_shared<NotingListener>(heard, "consent", listening));
            awaiting.push_back(listeners.back());
        }
        // promise_all asks every consent even after one has refused, so each that still listens is
        // promised; the phone is let in only if all kept the promise, and an empty list lets
        // nobody in.
        EXPECT_EQ(pairing::promise_all(awaiting), c.let_in) << c.what;
        // Whoever still listens is promised the outcome, whatever it is.
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            EXPECT_EQ(listeners[i]->promised(), c.listening[i]) << c.what << ", consent " << i;
        }
    }
}

TEST(GatePairing, ManyPhonesWaitAtOnceEachForItsOwnAnswer) {
    PairingState pairing;
    const auto code = pairing.new_code(1);
    // The locked counterpart of the pure check: a code works once.
    EXPECT_TRUE(pairing.check_code(code.code, 2));
    EXPECT_FALSE(pairing.check_code(code.code, 2));

    constexpr int kPhones = 8;
    std::vector<Decision> outcome(kPhones, Decision::undecided);
    {
        std::vector<std::jthread> waiters;
        for (int i = 0; i < kPhones; ++i) {
            // Each waiter adds its own request and spins on take, never giving up, until the main
            // thread has decided it.
            waiters.emplace_back([&, i] {
                const auto id = pairing.add_request("phone " + std::to_string(i), 1);
                std::optional<pairing::Taken> taken;
                while (!(taken = pairing.take(id, false))) std::this_thread::yield();
                // Each thread writes only its own slot, so the vector needs no lock.
                outcome[static_cast<std::size_t>(i)] = taken->decision;
            });
        }
        // The user answers each request as it shows up, allowing the even-numbered phones.
        for (int answered = 0; answered < kPhones;) {
            for (const auto& request : pairing.undecided()) {
                // substr(6) skips "phone " to read the number the waiter put in the name.
                const int n = std::stoi(request.name.substr(6));
                // A listed request is undecided, and take without giving up leaves undecided
                // requests alone, so each decide finds its id and is counted once; the loop ends
                // after eight.
                if (pairing.decide(request.id, n % 2 == 0)) ++answered;
            }
            std::this_thread::yield();
        }
    }
    // The jthreads joined at the end of the block above, so every slot has been written before it
    // is read here.
    for (int i = 0; i < kPhones; ++i) {
        EXPECT_EQ(outcome[static_cast<std::size_t>(i)], i % 2 == 0 ? Decision::allowed : Decision::declined) << i;
    }
    EXPECT_TRUE(pairing.undecided().empty());
}

}  // namespace
}  // namespace corvane::gate
