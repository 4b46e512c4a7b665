/*
 * Unit tests for the phone gate. They cover the JSON list that phones::serialize writes and
 * phones::parse reads strictly, the format of keys and ids, form decoding, and the order in which
 * find_key looks for a key in a request. The PhoneStore tests drive a store through add,
 * authenticate, remove, flush_due, flush_last_seen and snapshot, then check both memory and the
 * file. A second store on the same file stands in for a restart. Saves are made to fail by putting
 * a folder at the file's path, and one test runs adds, removes and requests on threads at once.
 */
#include "bytes.hpp"
#include "fsutil.hpp"
#include "gate/phones.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gate {
namespace {

using testkit::TempDir;
namespace fs = std::filesystem;

using testkit::read_strictly;
using testkit::write;

// True only for digits and a–f. An empty text also passes, so callers check the length separately.
bool is_lower_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A folder where phones.json should be makes every save fail, whoever runs the test.
void block_saves(const fs::path& file) {
    // The file is removed first so the folder can take its path. The child folder keeps that
    // directory non-empty.
    fs::remove(file);
    fs::create_directories(file / "occupied");
}

// The 4-byte prefix plus 43 letters gives 47 bytes, the same length as new_key's output. This key
// is well formed but paired with no store, so tests use it where a rejection is expected.
const std::string kValidKey = std::string(kPhoneKeyPrefix) + "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

TEST(GatePhones, FileIsIndentedInFieldOrderWithNullForNeverSeen) {
    // One phone that was never seen and one with a last_seen, so both the null and the number
    // forms are pinned.
    const std::vector<Phone> list = {
        {"0123456789abcdef", "Ada's phone", std::string(64, 'a'), 1700000000, std::nullopt},
        {"fedcba9876543210", "Café ☕", std::string(64, 'b'), 1700000100, 1700000200},
    };
    // Members come out in the order id, name, key_sha256, added_at, last_seen, with two-space
    // indents. Non-ASCII names are written as raw UTF-8 rather than escaped.
    EXPECT_EQ(phones::serialize(list),
              "[\n"
              "  {\n"
              "    \"id\": \"0123456789abcdef\",\n"
              "    \"name\": \"Ada's phone\",\n"
              "    \"key_sha256\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "    \"added_at\": 1700000000,\n"
                  "    \"last_seen\": null\n"
                  "  },\n"
                  "  {\n"
                  "    \"id\": \"fedcba9876543210\",\n"
                  "    \"name\": \"Café ☕\",\n"
                  "    \"key_sha256\": \"" +
                  std::string(64, 'b') +
                  "\",\n"
                  "    \"added_at\": 1700000100,\n"
                  "    \"last_seen\": 1700000200\n"
                  "  }\n"
                  "]");
    // An empty list has no inner newlines.
    EXPECT_EQ(phones::serialize({}), "[]");
    // Whatever serialize writes, parse must give back equal.
    EXPECT_EQ(phones::parse(phones::serialize(list)), list);
}

// what labels a failing case, and readable says whether parse must return a value.
struct ParseCase {
    const char* what;
    std::string text;
    bool readable;
};

TEST(GatePhones, ReadingIsStrictAndAllOrNothing) {
    // An object left open after id, name and key_sha256, so each case supplies added_at and the
    // closing brackets itself.
    const std::string head = R"({"id":"0123456789abcdef","name":"P","key_sha256":"h")";
    // added_at is required and must be a non-negative integer that fits 64 bits;
    // 18446744073709551616 is one past the largest. last_seen may be absent, null or such an
    // integer. Unknown members are skipped even when repeated, while a known member given twice
    // fails. One bad element rejects the whole list.
    const std::vector<ParseCase> cases = {
        {"empty array", "[]", true},
        {"white space around", " \n[]\n ", true},
        {"one phone, last_seen absent", "[" + head + R"(,"added_at":5}])", true},
        {"last_seen null", "[" + head + R"(,"added_at":5,"last_seen":null}])", true},
        {"last_seen a number", "[" + head + R"(,"added_at":5,"last_seen":7}])", true},
        {"other members skipped", "[" + head + R"(,"added_at":5,"colour":{"a":[1]}}])", true},
        {"other member twice", "[" + head + R"(,"added_at":5,"x":1,"x":2}])", true},
        {"added_at missing", "[" + head + "}]", false},
        {"added_at negative", "[" + head + R"(,"added_at":-5}])", false},
        {"added_at a fraction", "[" + head + R"(,"added_at":5.5}])", false},
        {"added_at a text", "[" + head + R"(,"added_at":"5"}])", false},
        {"added_at past 64 bits", "[" + head + R"(,"added_at":18446744073709551616}])", false},
        {"last_seen a text", "[" + head + R"(,"added_at":5,"last_seen":"7"}])", false},
        {"last_seen negative", "[" + head + R"(,"added_at":5,"last_seen":-1}])", false},
        {"id a number", R"([{"id":1,"name":"P","key_sha256":"h","added_at":5}])", false},
        {"name missing", R"([{"id":"i","key_sha256":"h","added_at":5}])", false},
        {"name null", R"([{"id":"i","name":null,"key_sha256":"h","added_at":5}])", false},
        {"id twice", "[" + head + R"(,"id":"0123456789abcdef","added_at":5}])", false},
        {"last_seen twice", "[" + head + R"(,"added_at":5,"last_seen":null,"last_seen":null}])", false},
        {"one bad phone among good ones", "[" + head + R"(,"added_at":5},)" + head + R"(,"added_at":"x"}])", false},
        {"element not an object", R"([[]])", false},
        {"object instead of array", "{}", false},
        {"truncated", "[" + head + R"(,"added_at":5)", false},
        {"something after the array", "[] []", false},
        {"empty file", "", false},
        {"not JSON", "phones", false},
    };
    // Only readability is checked here; values are compared below.
    for (const auto& c : cases) EXPECT_EQ(phones::parse(c.text).has_value(), c.readable) << c.what;

    // Checks the values too: last_seen 7 is read as a number, not dropped.
    auto read_back = phones::parse("[" + head + R"(,"added_at":5,"last_seen":7}])");
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, (std::vector<Phone>{{"0123456789abcdef", "P", "h", 5, 7}}));
}

TEST(GatePhones, KeysAndIdsHaveTheirFormats) {
    // Known digests of two inputs pin both the hash and its lower-case hex form.
    EXPECT_EQ(phones::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(phones::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // With a 4-byte prefix, the 47-byte key below has a 43-character body.
    EXPECT_EQ(kPhoneKeyPrefix.size(), 4u);

    std::set<std::string> keys;
    // Twenty draws give a duplicate check over real output, not just one sample.
    for (int i = 0; i < 20; ++i) {
        const std::string key = phones::new_key();
        ASSERT_EQ(key.size(), 47u) << key;
        EXPECT_TRUE(key.starts_with(kPhoneKeyPrefix));
        // The body after the prefix may hold only letters, digits, '-' and '_'.
        EXPECT_TRUE(std::ranges::all_of(key.substr(4), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        })) << key;
        // Every freshly made key must pass the store's own acceptance check.
        EXPECT_TRUE(phones::acceptable(key));
        keys.insert(key);
        const std::string id = phones::random_id();
        // Ids are 16 lower-case hex characters.
        EXPECT_EQ(id.size(), 16u);
        EXPECT_TRUE(is_lower_hex(id)) << id;
    }
    EXPECT_EQ(keys.size(), 20u);  // no repeats from a working random source
}

TEST(GatePhones, FormDecoding) {
    // '+' becomes a space, and %XX escapes decode in either case. A malformed escape ('%4', '%zz',
    // a trailing '%') stays literal. A byte that is not valid UTF-8 turns into the three bytes of
    // U+FFFD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"}, {"a+b", "a b"},          {"%41%62", "Ab"}, {"%2b", "+"},
        {"%2B%2b", "++"},   {"100%", "100%"},        {"%4", "%4"},     {"%zz", "%zz"},
        {"%C3%A9", "é"},    {"%FF", "\xEF\xBF\xBD"},  // invalid UTF-8 is replaced
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(phones::form_decode(in), out) << in;
}

// An empty optional means the request did not carry that header, and an empty expected means no
// key is found.
struct PhoneKeyCase {
    const char* what;
    std::optional<std::string> authorization;
    std::string target;
    std::optional<std::string> x_key;
    std::optional<std::string> expected;
};

TEST(GatePhones, KeySourcesInOrder) {
    const std::string k = kValidKey;
    const std::string other = std::string(kPhoneKeyPrefix) + "other";
    // The Bearer value is checked first. Its scheme is case-sensitive, its value is trimmed, and
    // it must start with the prefix and hold only printable ASCII, or the search falls through.
    // Next comes the first token query parameter, with name and value form-decoded; a bad first
    // token falls through to the header. Last is X-Corvane-Key, taken verbatim, so a leading blank
    // makes it lack the prefix. A query value is not checked beyond decoding: "other b" with its
    // space is returned. The bare prefix is returned too, so find_key does not check length.
    const std::vector<PhoneKeyCase> cases = {
        {"nothing offered", std::nullopt, "/", std::nullopt, std::nullopt},
        {"bearer", "Bearer " + k, "/", std::nullopt, k},
        {"bearer with extra blanks is trimmed", "Bearer  " + k + " \t", "/", std::nullopt, k},
        {"bearer wins over query and header", "Bearer " + k, "/?token=" + other, other, k},
        {"lower-case scheme is skipped", "bearer " + k, "/", other, other},
        {"other scheme, key in header", "Basic dXNlcjpwYXNz", "/", k, k},
        {"bearer without prefix falls through", "Bearer xyz", "/?token=" + k, std::nullopt, k},
        {"bearer of only blanks", "Bearer    ", "/", k, k},
        {"bearer with a control byte", "Bearer " + k + "\x01", "/", other, other},
        {"bearer with a byte past ASCII", "Bearer " + k + "\xC3\xA9", "/", other, other},
        {"exactly the scheme", "Bearer ", "/", std::nullopt, std::nullopt},
        {"query token", std::nullopt, "/ws?a=1&token=" + k + "&b=2", std::nullopt, k},
        {"query with empty pieces", std::nullopt, "/?&&token=" + k + "&", std::nullopt, k},
        {"encoded query name", std::nullopt, "/?%74oken=" + k, std::nullopt, k},
        {"encoded query value", std::nullopt, "/?token=" + bytes::percent_encode(k, bytes::ByteSet{}), std::nullopt, k},
        {"plus in the query is a space", std::nullopt, "/?token=" + other + "+b", std::nullopt, other + " b"},
        {"only the first token counts", std::nullopt, "/?token=bad&token=" + k, other, other},
        {"first token without a value", std::nullopt, "/?token&token=" + k, std::nullopt, std::nullopt},
        {"tokens is not token", std::nullopt, "/?tokens=" + k, std::nullopt, std::nullopt},
        {"no query", std::nullopt, "/token=" + k, std::nullopt, std::nullopt},
        {"query wins over header", std::nullopt, "/?token=" + k, other, k},
        {"header taken whole, not trimmed", std::nullopt, "/", " " + k, std::nullopt},
        {"header with trailing blank kept", std::nullopt, "/", k + " ", k + " "},
        {"header without prefix", std::nullopt, "/", "abcd", std::nullopt},
        {"header with a byte past ASCII", std::nullopt, "/", k + "\xFF", std::nullopt},
        {"prefix alone", std::nullopt, "/", std::string(kPhoneKeyPrefix), std::string(kPhoneKeyPrefix)},
    };
    for (const auto& c : cases) {
        // A fresh KeySources each time, so no field leaks from the previous case.
        phones::KeySources sources;
        if (c.authorization) sources.authorization = *c.authorization;
        sources.target = c.target;
        if (c.x_key) sources.x_corvane_key = *c.x_key;
        EXPECT_EQ(phones::find_key(sources), c.expected) << c.what;
    }
}

TEST(GatePhones, PairedPhoneIsLetInByItsKeyAndSavedByHash) {
    TempDir dir;
    std::filesystem::create_directories(dir / "data");  // made by setup, never by a save
    const auto file = dir / "data" / "phones.json";
    // A store on a missing file starts empty instead of failing.
    PhoneStore store(file);
    EXPECT_TRUE(store.snapshot().empty());

    // add hands back the key this once. Only its hash is kept.
    auto added = store.add("Ada's phone", 1000);
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->key.size(), 47u);
    EXPECT_TRUE(is_lower_hex(added->id));

    auto on_disk = phones::parse(read_strictly(file));
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->size(), 1u);
    // The stored record holds the sha256 hex of the key, the given time as added_at, and no
    // last_seen yet.
    EXPECT_EQ((*on_disk)[0], (Phone{added->id, "Ada's phone", phones::sha256_hex(added->key), 1000, std::nullopt}));
    EXPECT_EQ(read_strictly(file).find(added->key), std::string::npos);  // the key itself is never stored

    // A match needs the exact key: one extra byte, or another well-formed key, is refused.
    EXPECT_EQ(store.authenticate(added->key, 1001), added->id);
    EXPECT_EQ(store.authenticate(added->key + "x", 1001), std::nullopt);
    EXPECT_EQ(store.authenticate(kValidKey, 1001), std::nullopt);
    const std::string bearer = "Bearer " + added->key;
    // This overload runs find_key on the request parts, then matches the key it finds.
    EXPECT_EQ(store.authenticate({.authorization = bearer, .target = "/", .x_corvane_key = std::nullopt}, 1002),
              added->id);
    // "nope" lacks the prefix, so find_key finds no key.
    EXPECT_EQ(store.authenticate({.authorization = std::nullopt, .target = "/", .x_corvane_key = "nope"}, 1002),
              std::nullopt);

    // A restart finds the same phone by the same key.
    PhoneStore again(file);
    EXPECT_EQ(again.authenticate(added->key, 2000), added->id);
    ASSERT_EQ(again.snapshot().size(), 1u);
    EXPECT_EQ(again.snapshot()[0].name, "Ada's phone");
}

TEST(GatePhones, LastSeenReachesTheFileAtMostOnceAMinutePerPhone) {
    TempDir dir;
    const auto file = dir / "phones.json";
    PhoneStore store(file);
    const auto a = store.add("A", 100).value();
    const auto b = store.add("B", 100).value();
    // Newly added phones have no last_seen, so nothing is waiting to be written.
    EXPECT_FALSE(store.flush_due());

    const auto file_last_seen = [&](const std::string& id) {
        const auto list = phones::parse(read_strictly(file)).value();
        return std::ranges::find(list, id, &Phone::id)->last_seen;
    };
    const auto memory_last_seen = [&](const std::string& id) {
        const auto list = store.snapshot();
        return std::ranges::find(list, id, &PhoneInfo::id)->last_seen;
    };

    store.authenticate(a.key, 1000);
    EXPECT_EQ(memory_last_seen(a.id), 1000u);
    EXPECT_EQ(file_last_seen(a.id), std::nullopt);  // nothing written on the request's path
    // A phone whose file last_seen is null is due at its first request.
    EXPECT_TRUE(store.flush_due());
    ASSERT_TRUE(store.flush_last_seen());
    EXPECT_EQ(file_last_seen(a.id), 1000u);
    EXPECT_FALSE(store.flush_due());

    store.authenticate(a.key, 1030);
    EXPECT_EQ(memory_last_seen(a.id), 1030u);
    // 1030 is only 30 s after the 1000 written for this phone, so no write is due.
    EXPECT_FALSE(store.flush_due());
    // A flush with nothing due still reports success, and leaves the file as it was.
    ASSERT_TRUE(store.flush_last_seen());
    EXPECT_EQ(file_last_seen(a.id), 1000u);

    // Another phone has its own minute.
    store.authenticate(b.key, 1031);
    // b has never been seen, so its first request makes a write due.
    EXPECT_TRUE(store.flush_due());
    ASSERT_TRUE(store.flush_last_seen());
    EXPECT_EQ(file_last_seen(b.id), 1031u);
    EXPECT_EQ(file_last_seen(a.id), 1030u);  // a write carries whatever memory holds

    store.authenticate(a.key, 1059);
    EXPECT_FALSE(store.flush_due());
    // a's minute runs from 1000, the value written because a was due, not from the 1030 carried
    // along at 1031. So 1059 is 59 s and not due, while 1060 is 60 s and due.
    store.authenticate(a.key, 1060);
    EXPECT_TRUE(store.flush_due());
    ASSERT_TRUE(store.flush_last_seen());
    EXPECT_EQ(file_last_seen(a.id), 1060u);

    // A clock that went back counts as no time passed.
    store.authenticate(a.key, 500);
    // 500 is before the 1060 last written, so no minute has passed. Memory still takes the 500.
    EXPECT_FALSE(store.flush_due());
    EXPECT_EQ(memory_last_seen(a.id), 500u);

    // After a restart the minute runs from the last_seen in the file.
    PhoneStore again(file);
    // The file holds 1031 for b. 1080 is 49 s later and not due; 1091 is 60 s later and due.
    again.authenticate(b.key, 1080);
    EXPECT_FALSE(again.flush_due());
    again.authenticate(b.key, 1091);
    EXPECT_TRUE(again.flush_due());
}

TEST(GatePhones, RemovingAPhoneEndsItsKey) {
    TempDir dir;
    const auto file = dir / "phones.json";
    PhoneStore store(file);
    const auto a = store.add("A", 1).value();
    const auto b = store.add("B", 2).value();
    // Matched within the very second of the removal: the key still ends with it.
    ASSERT_EQ(store.authenticate(a.key, 3), a.id);

    const std::string before = read_strictly(file);
    std::vector<std::string> told;
    // An unknown id is not an error. found is false, saved is true, the callback is never called
    // and the file keeps its exact bytes.
    const auto unknown = store.remove("0000000000000000", [&](std::string_view id) { told.emplace_back(id); });
    EXPECT_FALSE(unknown.found);
    EXPECT_TRUE(unknown.saved);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(read_strictly(file), before);

    // The callback runs once with the removed id, and the key stops matching immediately.
    const auto removed = store.remove(a.id, [&](std::string_view id) { told.emplace_back(id); });
    EXPECT_TRUE(removed.found);
    EXPECT_TRUE(removed.saved);
    EXPECT_EQ(told, std::vector<std::string>{a.id});
    EXPECT_EQ(store.authenticate(a.key, 3), std::nullopt);
    EXPECT_EQ(store.authenticate(b.key, 3), b.id);
    const auto on_disk = phones::parse(read_strictly(file)).value();
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk[0].id, b.id);
    // snapshot shows id, name, added_at and last_seen without the key hash. Here last_seen is 3
    // from the request just above.
    EXPECT_EQ(store.snapshot(), (std::vector<PhoneInfo>{{b.id, "B", 2, 3}}));
}

// A thread remembers the phone it matched last; a store made later in the same place
// (a restart with another list, a test after another) must not take that memory for its own.
TEST(GatePhones, AKeyMatchedByAStoreIsNotLetInByTheNextStoreInItsPlace) {
    TempDir dir;
    std::optional<PhoneStore> store;
    store.emplace(dir / "first.json");
    const auto a = store->add("A", 1).value();
    ASSERT_EQ(store->authenticate(a.key, 5), a.id);
    const PhoneStore* const first_place = &*store;
    store.emplace(dir / "second.json");
    // The second store must sit at the same address, or the test would not show that a per-thread
    // memory is kept apart.
    ASSERT_EQ(&*store, first_place);
    const auto b = store->add("B", 1).value();  // as many changes as the first had
    // a was only ever in the first store, so the second store refuses its key.
    EXPECT_EQ(store->authenticate(a.key, 5), std::nullopt);
    EXPECT_EQ(store->authenticate(b.key, 5), b.id);
}

TEST(GatePhones, AFailedSaveNeverLeavesAPhoneBehind) {
    TempDir dir;
    const auto file = dir / "phones.json";
    PhoneStore store(file);
    const auto a = store.add("A", 1).value();
    // From here on every write of phones.json fails.
    block_saves(file);

    // Nobody would ever get the key of a phone that could not be saved: it is not paired.
    auto added = store.add("B", 2);
    // The failed add reports an error with some text and leaves memory unchanged.
    ASSERT_FALSE(added);
    EXPECT_FALSE(added.error().text().empty());
    EXPECT_EQ(store.snapshot().size(), 1u);

    // A removed phone is out at once, even when the disk refuses the new list.
    const auto removed = store.remove(a.id);
    EXPECT_TRUE(removed.found);
    EXPECT_FALSE(removed.saved);
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_EQ(store.authenticate(a.key, 3), std::nullopt);
}

TEST(GatePhones, ADamagedFileIsKeptAsideBeforeItIsReplaced) {
    // Not JSON, an element missing members, a truncated array, and an object instead of an array.
    const std::vector<std::string> damaged = {"not json", R"([{"id":"x"}])", "[", "{}"};
    for (const auto& content : damaged) {
        TempDir dir;
        const auto file = dir / "phones.json";
        write(file, content);
        PhoneStore store(file);
        // A damaged file loads as an empty list instead of failing construction.
        EXPECT_TRUE(store.snapshot().empty()) << content;
        EXPECT_EQ(read_strictly(file), content);  // reading changes nothing

        const auto added = store.add("New", 5);
        ASSERT_TRUE(added) << added.error().text();
        // The first save copies the damaged bytes to phones.json.damaged before writing the new
        // list.
        EXPECT_EQ(read_strictly(dir / "phones.json.damaged"), content);
        EXPECT_EQ(phones::parse(read_strictly(file)).value().size(), 1u);

        // Only the damaged file is set aside, and only once.
        ASSERT_TRUE(store.add("Newer", 6));
        // By now phones.json is valid, so a second set-aside would have put valid JSON here. The
        // unchanged content shows it happened only once.
        EXPECT_EQ(read_strictly(dir / "phones.json.damaged"), content);
    }

    TempDir dir;
    const auto file = dir / "phones.json";
    // With no file at all, no .damaged copy is made.
    PhoneStore fresh(file);  // no file at all: nothing to set aside
    ASSERT_TRUE(fresh.add("First", 1));
    EXPECT_FALSE(fsutil::exists(dir / "phones.json.damaged"));
}

TEST(GatePhones, ConcurrentPairingRemovalAndRequestsLoseNothing) {
    TempDir dir;
    const auto file = dir / "phones.json";
    PhoneStore store(file);

    // Phones that stay for the whole test, and phones that threads remove.
    std::vector<PhoneStore::Added> keep;
    std::vector<PhoneStore::Added> doomed;
    // 8 kept phones and 16 to be removed, all added before any thread starts.
    for (int i = 0; i < 8; ++i) keep.push_back(store.add("keep", 1).value());
    for (int i = 0; i < 16; ++i) doomed.push_back(store.add("doomed", 1).value());

    std::mutex added_lock;
    std::vector<PhoneStore::Added> added;
    {
        // The jthreads join when this block ends, so every check below runs after all work is
        // done.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    // 4 threads add 10 phones each, 40 in all, recorded under added_lock.
                    auto phone = store.add("new " + std::to_string(t), 2);
                    ASSERT_TRUE(phone);
                    const std::lock_guard guard(added_lock);
                    added.push_back(std::move(*phone));
                }
            });
        }
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // Thread t removes indexes t, t+4, t+8 and t+12, so each doomed phone is removed
                // exactly once and must be found.
                for (int i = t; i < 16; i += 4) {
                    const auto removed = store.remove(doomed[static_cast<std::size_t>(i)].id);
                    EXPECT_TRUE(removed.found);
                    EXPECT_TRUE(removed.saved);
                }
            });
        }
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // The times 100, 107 … 393 run through the kept phones by (now + t) % 8, mixing
                // requests with flushes while others add and remove.
                for (std::uint64_t now = 100; now < 400; now += 7) {
                    const auto& phone = keep[static_cast<std::size_t>((now + t) % keep.size())];
                    EXPECT_EQ(store.authenticate(phone.key, now), phone.id);
                    (void)store.flush_last_seen();
                }
            });
        }
    }

    // The 8 kept phones plus the 40 added: 48 ids, with every doomed one gone.
    std::set<std::string> expected;
    for (const auto& p : keep) expected.insert(p.id);
    for (const auto& p : added) expected.insert(p.id);
    std::set<std::string> in_memory;
    for (const auto& p : store.snapshot()) in_memory.insert(p.id);
    EXPECT_EQ(in_memory, expected);

    // The file must list the same 48 ids as memory.
    ASSERT_TRUE(store.flush_last_seen());
    std::set<std::string> on_disk;
    const auto saved = phones::parse(read_strictly(file));
    ASSERT_TRUE(saved);
    for (const auto& p : *saved) on_disk.insert(p.id);
    EXPECT_EQ(on_disk, expected);

    // Keys added under contention must work, and every removed key must be refused.
    for (const auto& p : added) EXPECT_EQ(store.authenticate(p.key, 500), p.id);
    for (const auto& p : doomed) EXPECT_EQ(store.authenticate(p.key, 500), std::nullopt);
}

}  // namespace
}  // namespace corvane::gate
