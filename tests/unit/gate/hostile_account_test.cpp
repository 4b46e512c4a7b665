// The outsiders' account, which every request without a key shares: once heads that never
// end or bodies withheld at their last byte hold all of it, a newcomer that needs memory
// ends those that came first, no more of them than it needs; a request that carries a key,
// and a small one, are served without ending any.
#include "gate/server/charge.hpp"
#include "gate/server/request_parser.hpp"
#include "gate/server/wire.hpp"
#include "gate_outsiders.hpp"
#include "phone_requests.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;
using testing::allowed_pairing;
using testing::answer_waiting;
using testing::bearer;
using testing::Client;
using testing::closes_within;
using testing::ended_by_gate;
using testing::ended_pattern;
using testing::FakeEngine;
using testing::GateServer;
using testing::get;
using testing::head_of_size;
using testing::kLargeHead;
using testing::oldest_ended;
using testing::roundtrip;
using testing::status_of;
using testing::still_waiting;
using testing::waiting_for_body;
using testing::with_body;
using testing::withheld_body_head;
using testkit::comes_true;

// The account is shared by every outsider: once withheld heads hold it, a large head is
// served by ending those that came first, no more of them than it needs, and an ordinary
// one needs none of it. A head is refused (431, and its connection closed) only when all
// the others together don't hold what it needs.
TEST(GateHeadMemory, AHeadThatFindsNoRoomEndsThoseThatCameFirstOrIsRefused) {
    // Room for three withheld heads, each held whole with its fields, but not for a fourth
    // while its read buffer grows to hold it.
    GateServer gate([](GateConfig& config) { config.account_size = 1280 * 1024; }, 1);
    const std::string head = withheld_body_head(kLargeHead);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(waiting_for_body(gate.port(), head));
        ASSERT_TRUE(held.back()) << i;
    }
    held.push_back(waiting_for_body(gate.port(), head));
    ASSERT_TRUE(held.back()) << "the fourth was refused";
    // The first one is ended on its own thread, a moment after the fourth was taken.
    ASSERT_TRUE(ended_by_gate(*held[0])) << "the fourth was taken without ending the first";
    const auto ended = oldest_ended(held);
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended, 1u);
    EXPECT_LE(*ended, 2u) << "more were ended than the fourth needed";
    EXPECT_LE(gate.state().outsiders_account.in_use(), gate.state().outsiders_account.total());
    const auto ordinary =
        roundtrip(gate.port(), get("/__corvane/health", "x-fill: " + std::string(6000, 'o') + "\r\n"));
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(ordinary->status, 200);
    EXPECT_EQ(ended_pattern(held).substr(*ended), std::string(held.size() - *ended, '.')) << "ended for nothing";

    // An account smaller than the head: nobody can give it what it needs.
    GateServer small([](GateConfig& config) { config.account_size = 128 * 1024; }, 1);
    Client refused(small.port());
    ASSERT_TRUE(refused.send(head));
    const auto answer = refused.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 431);
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(closes_within(refused.fd(), 5s));
    EXPECT_TRUE(comes_true([&] { return small.state().outsiders_account.in_use() == 0; })) << "the account comes back";
}

// Sends `bytes` of a head that never ends (more than a connection's own allowance) and
// holds the connection until the gate has charged all of it to the outsiders' account
// (`account_size` small): every byte of it, in the read buffer or parsed, beyond the
// allowance. A head that has arrived in part is charged less, and the next one would be
// sized from room that is not there. Nothing when the gate refused it.
std::unique_ptr<Client> never_ending(GateServer& gate, const std::string& bytes) {
    const std::size_t before = gate.state().outsiders_account.in_use();
    auto client = std::make_unique<Client>(gate.port());
    if (!client->send(bytes)) return nullptr;
    const std::size_t charge = bytes.size() - std::min(bytes.size(), server::kOwnAllowance);
    const bool settled = comes_true([&] {
        return answer_waiting(*client) ||
               gate.state().outsiders_account.in_use() >= before + std::max<std::size_t>(charge, 1);
    });
    if (!settled || answer_waiting(*client)) return nullptr;
    return client;
}

// A head of 7.5 KB that never ends.
std::unique_ptr<Client> never_ending_head(GateServer& gate) {
    std::string head = head_of_size(7500);
    head.resize(head.size() - 2);  // its end never comes
    return never_ending(gate, head);
}

// The outsiders' account filled to its last byte by heads that never end: 7.5 KB ones, and
// request lines that never end sized to what they leave (each is charged what it holds
// beyond the connection's own room, exactly: no field of it has been read, and it stays
// within the read buffer's starting room). Nothing when the gate
// refused one of them.
std::vector<std::unique_ptr<Client>> fill_outsiders_account(GateServer& gate) {
    const auto& account = gate.state().outsiders_account;
    const auto left = [&] { return account.total() - account.in_use(); };
    // Each filler is sized from what the account has left, so the account must first be
    // given back whatever earlier requests held (a pairing's connection ends a moment after
    // its answer): a charge that goes away later would leave room no filler took.
    if (!comes_true([&] { return account.in_use() == 0; })) {
        ADD_FAILURE() << "the outsiders' account never came back empty: " << account.in_use();
        return {};
    }
    // Each of the gate's workers has its part of the account, and newcomers go to them in
    // turn: the fillers come in rounds of one a worker, alike, so that every part fills.
    constexpr std::size_t kWorkers = GateServer::kWorkers;
    std::vector<std::unique_ptr<Client>> held;
    while (left() >= kWorkers * 7500) {
        for (std::size_t i = 0; i < kWorkers; ++i) {
            held.push_back(never_ending_head(gate));
            if (!held.back()) return {};
        }
    }
    while (left() > 0) {
        std::string line = "GET /__corvane/health?q=";
        line.resize(
            server::kOwnAllowance + std::min(left() / kWorkers, wire::kHeadBufferStart - 1 - server::kOwnAllowance),
            'q');
        for (std::size_t i = 0; i < kWorkers; ++i) {
            held.push_back(never_ending(gate, line));
            if (!held.back()) return {};
        }
    }
    return held;
}

struct PhoneHeadCase {
    const char* what;
    std::string target;
    std::string key_field;  // the field that carries the key, before the cookie
    bool charged_to_outsiders;
    int status;
};

void PrintTo(const PhoneHeadCase& c, std::ostream* out) { *out << c.what; }

class HeadsWhileOutsidersHoldTheBudget : public ::testing::TestWithParam<PhoneHeadCase> {};

// Outsiders' withheld heads can spend the whole account, but a head that carries a paired
// phone's key (in its query or in a field before the head outgrows its starting room) or
// the control key is charged to the phones' account: it is served and ends none of them.
// Any other long head is an outsider's: it is taken by ending the outsiders that came
// first, and answered as a keyless request is.
TEST_P(HeadsWhileOutsidersHoldTheBudget, AreChargedToThePhonesAccountWhenTheyCarryAKey) {
    const auto& c = GetParam();
    GateServer gate([](GateConfig& config) { config.account_size = 64 * 1024; }, 1);
    const auto key = gate.pair_phone().first;
    const auto held = fill_outsiders_account(gate);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(ended_pattern(held), std::string(held.size(), '.'));

    std::string field = c.key_field;
    if (const auto at = field.find("KEY"); at != std::string::npos) field.replace(at, 3, key);
    std::string target = c.target;
    if (const auto at = target.find("KEY"); at != std::string::npos) target.replace(at, 3, key);
    const auto reply = roundtrip(gate.port(), get(target, field + "cookie: " + std::string(9000, 'c') + "\r\n"));
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    if (c.charged_to_outsiders) {
        EXPECT_TRUE(ended_by_gate(*held[0])) << c.what;
        EXPECT_TRUE(oldest_ended(held)) << c.what;
    } else {
        EXPECT_EQ(ended_pattern(held), std::string(held.size(), '.')) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    GateHeadMemory, HeadsWhileOutsidersHoldTheBudget,
    ::testing::Values(PhoneHeadCase{"the key as a bearer", "/__screen", "authorization: Bearer KEY\r\n", false, 200},
                      PhoneHeadCase{"the key in the query", "/__screen?token=KEY", "", false, 200},
                      PhoneHeadCase{"the key in x-corvane-key", "/__screen", "x-corvane-key: KEY\r\n", false, 200},
                      PhoneHeadCase{"a key no phone has", "/__screen", "authorization: Bearer cvn_unknown\r\n", true,
                                    401},
                      PhoneHeadCase{"no key", "/__screen", "", true, 401},
                      PhoneHeadCase{"the key first in a query of 9 KB",
                                    "/__screen?token=KEY&q=" + std::string(9000, 'q'), "", false, 200},
                      PhoneHeadCase{"the key after 9 KB of query",
                                    "/__screen?q=" + std::string(9000, 'q') + "&token=KEY", "", true, 200},
                      PhoneHeadCase{"the control key", "/__corvane/control/status",
                                    std::string("x-corvane-control: ") + GateServer::kControlKey + "\r\n", false, 200}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

struct WithheldBodyCase {
    const char* what;
    std::string framing;  // the field that frames the body
    std::string sent;     // what is sent of the body: all of it but the last byte
};

void PrintTo(const WithheldBodyCase& c, std::ostream* out) { *out << c.what; }

class PairingBodiesWithheldAtTheirLastByte : public ::testing::TestWithParam<WithheldBodyCase> {};

// A pairing request reads its body before it can check the code, so anyone can make the
// gate hold one. What a connection without a key holds while its body arrives (the head,
// its fields' records, the body so far, an unfinished line) is charged to the outsiders'
// account: once that is full, the next ends those that came first, so the account never
// holds more than its total; a phone's request, the control API and an outsider's long
// head are still served, and what was held comes back as they go.
TEST_P(PairingBodiesWithheldAtTheirLastByte, AreChargedToTheOutsidersAccount) {
    const auto& c = GetParam();
    std::string head = "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\n" + c.framing;
    for (int i = 0; i < 85; ++i) head += "f" + std::to_string(i) + ": v\r\n";
    head += "\r\n";
    // What one such connection is charged while it waits for its last byte: the account
    // takes three and leaves room for a fourth's head (some 15 KiB) but not its body.
    std::size_t each = 0;
    {
        GateServer probe;
        Client client(probe.port());
        ASSERT_TRUE(client.send(head + c.sent)) << c.what;
        ASSERT_TRUE(comes_true(
            [&] { return client.gate_took_everything() && probe.state().outsiders_account.in_use() >= c.sent.size(); },
            20s))
            << c.what;
        each = probe.state().outsiders_account.in_use();
    }
    const std::size_t kBudget = 4 * each - 2048;
    FakeEngine engine;
    GateServer gate(
        [&](GateConfig& config) {
            config.account_size = kBudget;
            config.engine_port = engine.port();
        },
        1);
    const auto key = gate.pair_phone().first;

    std::vector<std::unique_ptr<Client>> held;
    while (held.size() < 8) {
        held.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(held.back()->send(head + c.sent)) << c.what;
        ASSERT_TRUE(comes_true([&] { return held.back()->gate_took_everything(); }, 20s))
            << c.what << ": not taken, " << held.size() << " held";
        EXPECT_TRUE(still_waiting(*held.back())) << c.what << ": the newest was refused";
        EXPECT_LE(gate.state().outsiders_account.in_use(), kBudget) << c.what;
    }
    // Those chosen end on their own threads, a moment after the newest was taken.
    EXPECT_TRUE(ended_by_gate(*held[3])) << c.what << ": the account held more than three";
    const auto ended = oldest_ended(held);
    ASSERT_TRUE(ended) << c.what;
    EXPECT_GE(*ended, 4u) << c.what << ": the account held more than three";
    EXPECT_LE(*ended, 6u) << c.what;
    // The newest one's last bytes are charged a moment after the gate has taken them.
    EXPECT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() >= 3 * c.sent.size(); }, 20s))
        << c.what << ": the newest three are held, " << gate.state().outsiders_account.in_use();

    const auto outsider =
        roundtrip(gate.port(), get("/__corvane/health", "x-fill: " + std::string(20000, 'o') + "\r\n"));
    ASSERT_TRUE(outsider) << c.what;
    EXPECT_EQ(outsider->status, 200) << c.what;
    const auto phone = roundtrip(gate.port(), with_body("POST", "/api/files", bearer(key), std::string(20000, 'p')));
    ASSERT_TRUE(phone) << c.what;
    EXPECT_EQ(phone->status, 200) << c.what;
    const auto control = gate.control("GET", "status");
    ASSERT_TRUE(control) << c.what;
    EXPECT_EQ(control->status, 200) << c.what;

    held.clear();
    EXPECT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() == 0; }))
        << c.what << ": the account comes back";
}

INSTANTIATE_TEST_SUITE_P(
    GateHeadMemory, PairingBodiesWithheldAtTheirLastByte,
    ::testing::Values(WithheldBodyCase{"16,383 of 16,384 bytes", "content-length: 16384\r\n", std::string(16383, '{')},
                      WithheldBodyCase{"a chunk of 16,383 bytes, then a chunk-size line of 8,100 that never ends",
                                       "transfer-encoding: chunked\r\n",
                                       "3fff\r\n" + std::string(16383, '{') + "\r\n1;" + std::string(8098, 'e')}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// A connection that sends one byte and waits holds one byte, not the read buffer's room:
// thousands of them would otherwise fill the outsiders' account for nothing.
TEST(GateHeadMemory, AWaitingHeadIsChargedWhatItHolds) {
    GateServer gate([](GateConfig& config) { config.account_size = 64 * 1024; });
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 32; ++i) {
        waiting.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(waiting.back()->send("G")) << i;
    }
    for (const auto& client : waiting) {
        ASSERT_TRUE(comes_true([&] { return client->gate_took_everything(); }));
    }
    const auto health = roundtrip(gate.port(), get("/__corvane/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() == 0; }))
        << "one-byte heads hold the outsiders' account: " << gate.state().outsiders_account.in_use();
    for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_FALSE(answer_waiting(*waiting[i])) << i;
}

// A head sent in two pieces, the second once the gate has taken the first; its status.
int split_head_status(GateServer& gate, const std::string& first, const std::string& second) {
    Client phone(gate.port());
    phone.send(first);
    if (!comes_true([&] { return phone.gate_took_everything(); })) return 0;
    phone.send(second);
    return status_of(phone.read_reply());
}

struct SmallRequestCase {
    const char* what;
    // Sends the request on the gate whose outsiders' account is full (`key`: a paired
    // phone's); answers its status.
    std::function<int(GateServer& gate, const std::string& key)> status;
    int expected;
};

void PrintTo(const SmallRequestCase& c, std::ostream* out) { *out << c.what; }

class SmallRequestsWhileOutsidersHoldTheAccount : public ::testing::TestWithParam<SmallRequestCase> {};

// Outsiders who send real bytes can fill their whole account, but each connection holds a
// room of its own that no account charges, sized from what real phones send through the
// tunnel: such a request is served, with or without a key, however its head arrives, and
// nobody is ended for it.
TEST_P(SmallRequestsWhileOutsidersHoldTheAccount, AreServed) {
    const auto& c = GetParam();
    GateServer gate([](GateConfig& config) { config.account_size = 64 * 1024; });
    const auto key = gate.pair_phone().first;
    const auto held = fill_outsiders_account(gate);
    ASSERT_FALSE(held.empty()) << c.what << ": the gate refused a head before its account was full";
    ASSERT_EQ(gate.state().outsiders_account.in_use(), gate.state().outsiders_account.total()) << c.what;
    EXPECT_EQ(c.status(gate, key), c.expected) << c.what;
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(still_waiting(*held[i])) << c.what << ", " << i;
}

INSTANTIATE_TEST_SUITE_P(
    GateHeadMemory, SmallRequestsWhileOutsidersHoldTheAccount,
    ::testing::Values(
        SmallRequestCase{"a health check of 46 bytes",
                         [](GateServer& gate, const std::string&) {
                             return status_of(
                                 roundtrip(gate.port(), "GET /__corvane/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
                         },
                         200},
        SmallRequestCase{"a pairing with its code, allowed",
                         [](GateServer& gate, const std::string&) {
                             return allowed_pairing(gate, [](Client& phone, const std::string& code) {
                                 phone.send(with_body("POST", "/__corvane/pair", "",
                                                      R"({"code":")" + code + R"(","name":"Second phone"})"));
                             });
                         },
                         200},
        SmallRequestCase{"a paired phone's head in two pieces, its key in the second",
                         [](GateServer& gate, const std::string& key) {
                             return split_head_status(gate, "GET /__screen HTTP/1.1\r\nhost: gate\r\n",
                                                      "authorization: Bearer " + key + "\r\n\r\n");
                         },
                         200},
        SmallRequestCase{"a phone browser's pairing request through the tunnel, whole",
                         [](GateServer& gate, const std::string&) {
                             return allowed_pairing(gate, [](Client& phone, const std::string& code) {
                                 phone.send(testing::browser_pairing_request(code).whole());
                             });
                         },
                         200},
        SmallRequestCase{"a phone browser's pairing request through the tunnel, its body apart",
                         [](GateServer& gate, const std::string&) {
                             return allowed_pairing(gate, [](Client& phone, const std::string& code) {
                                 const auto request = testing::browser_pairing_request(code);
                                 phone.send(request.head);
                                 if (!comes_true([&] { return phone.gate_took_everything(); })) return;
                                 phone.send(request.body);
                             });
                         },
                         200},
        SmallRequestCase{"a paired phone's head through the tunnel with its cookies, split before its key",
                         [](GateServer& gate, const std::string& key) {
                             const auto head = testing::phone_request_head("/__screen", key);
                             return split_head_status(gate, head.before_key, head.key_and_end);
                         },
                         200}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// Opens a keyless connection for each of `sends` (an empty one sends nothing), in order,

// there is served once others are ended, in the order they came, and no more of them
// than it needs; what the account counts never passes it.
TEST(GateHeadMemory, MemoryIsMadeOnTheOutsidersAccountByEndingOthersInTheOrderTheyCame) {
    GateServer gate([](GateConfig& config) { config.account_size = 64 * 1024; }, 1);
    const auto held = fill_outsiders_account(gate);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(gate.state().outsiders_account.in_use(), gate.state().outsiders_account.total());
    const auto large = roundtrip(gate.port(), head_of_size(20000));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 200);
    EXPECT_LE(gate.state().outsiders_account.in_use(), gate.state().outsiders_account.total());
    EXPECT_TRUE(ended_by_gate(*held[0]));
    const auto ended = oldest_ended(held);
    ASSERT_TRUE(ended);
    // The head is charged the room it grows to (32 KiB) and its fields' records beyond its
    // own allowance; each head that never ends gave back what it held beyond its own.
    const std::size_t needed = 32 * 1024 + 2 * kFieldCost - server::kOwnAllowance;
    EXPECT_LE(*ended, needed / (7500 - server::kOwnAllowance) + 1)
        << "more were ended than the head needed, of " << held.size();
}

}  // namespace
}  // namespace corvane::gate::server
