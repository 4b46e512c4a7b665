#include "gate_client.hpp"

#include "stand_in_server.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

using testkit::RawRequest;
using testkit::StandInConnection;
using testkit::StandInServer;
using testkit::TempDir;

// Every failure that stops a request reaching a gate of this user yields this sentence.
constexpr std::string_view kNotRunning = "Corvane's gate isn't running. Use Run all checks to fix it.";

TEST(GateClientNew, NeedsBothThePortAndTheControlKey) {
    TempDir dir;
    SecretsFile secrets(dir / "secrets.json");
    // Without both a port and a control-key secret no client is made. With both, the base is the
    // loopback address, the port and the control path.
    EXPECT_FALSE(gate_client::new_client(std::nullopt, secrets));
    EXPECT_FALSE(gate_client::new_client(3110, secrets));
    ASSERT_TRUE(secrets.set("control-key", "key-1"));
    EXPECT_FALSE(gate_client::new_client(std::nullopt, secrets));
    const auto client = gate_client::new_client(4000, secrets);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base, "http://127.0.0.1:4000/__corvane/control");
    EXPECT_EQ(client->key, "key-1");
}

// A gate that answers every request with one scripted answer and records what it got.
class ScriptedGate {
public:
    // For each connection, requests are read until none is left, each is recorded under the lock
    // before the one scripted reply is written, and the handler returns once a write fails.
    explicit ScriptedGate(std::string reply)
        : reply_(std::move(reply)), server_([this](StandInConnection& connection) {
              while (auto request = connection.read_request()) {
                  {
                      const std::lock_guard guard(lock_);
                      requests_.push_back(*request);
                  }
                  if (!connection.write(reply_)) return;
              }
          }) {}

    GateClient client(std::string key = "the-key") const {
        return GateClient{server_.base() + "/__corvane/control", std::move(key)};
    }
    std::vector<RawRequest> requests() const {
        // A copy is returned under the lock, as the handler may still be appending.
        const std::lock_guard guard(lock_);
        return requests_;
    }

private:
    std::string reply_;
    mutable std::mutex lock_;
    std::vector<RawRequest> requests_;
    // Declared last, so the reply, lock and record exist before its handler can run, and it is
    // destroyed before them.
    StandInServer server_;
};

TEST(GateClientRequest, SendsTheKeyAndReadsTheAnswerAsJson) {
    ScriptedGate gate(testkit::answer(200, R"({"code":"ABCD2345","expires_at":1700000600})"));
    const auto answer = gate_client::request(gate.client(), "POST", "code", nlohmann::json{{"x", 1}});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["code"], "ABCD2345");
    const auto requests = gate.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/__corvane/control/code");
    // The key travels in x-corvane-control, and the JSON body is written compactly.
    EXPECT_EQ(requests[0].header("x-corvane-control"), "the-key");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"x":1})");
}

TEST(GateClientRequest, AnEmptyOrUnreadableSuccessIsNull) {
    // A 204 with no body and a 200 whose body is not JSON both count as success with a null value.
    // A GET without a body sends no content-type.
    for (const auto& reply : {std::string("HTTP/1.1 204 No Content\r\n\r\n"), testkit::answer(200, "not json")}) {
        ScriptedGate gate(reply);
        const auto answer = gate_client::request(gate.client(), "GET", "status");
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_TRUE(answer->is_null());
        EXPECT_FALSE(gate.requests()[0].header("content-type"));
    }
}

TEST(GateClientRequest, AnErrorStatusIsNamedWithItsStandardReason) {
    // Any status outside success is an error, 302 included. The reason phrase comes from the
    // standard's table, and 599 has none there.
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {401, "The gate answered with an error (401 Unauthorized)."},
        {404, "The gate answered with an error (404 Not Found)."},
        {500, "The gate answered with an error (500 Internal Server Error)."},
        {302, "The gate answered with an error (302 Found)."},
        {599, "The gate answered with an error (599 <unknown status code>)."},
    };
    for (const auto& [status, sentence] : cases) {
        ScriptedGate gate(testkit::answer(status, R"({"error":"not found"})", "application/json",
                                          status == 302 ? "Location: /elsewhere\r\n" : ""));
        const auto answer = gate_client::request(gate.client(), "GET", "status");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), sentence);
    }
}

TEST(GateClientRequest, AGateThatIsDownOrSilentIsNotRunning) {
    // free_port gives a port no one listens on, so the connection is refused.
    GateClient nobody{"http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/__corvane/control", "k"};
    for (const auto& failure :
         {gate_client::request(nobody, "GET", "status").error(), gate_client::status(nobody).error(),
          gate_client::settings(nobody, true).error(), gate_client::remove_phone(nobody, "0123456789abcdef").error()}) {
        EXPECT_EQ(failure.text(), kNotRunning);
        // Why, for the log: the sentence alone can't tell a gate that is down from one that hangs.
        EXPECT_NE(failure.detail().find("can't connect"), std::string::npos) << failure.detail();
    }

    // Takes the request and never answers: the 5 s limit ends it.
    StandInServer silent([](StandInConnection& connection) {
        // Reads the request and then blocks on further input, so the connection stays open with no
        // answer until the client's time limit ends it.
        connection.read_request();
        connection.read_some();
    });
    GateClient waiting{silent.base() + "/__corvane/control", "k"};
    const auto answer = gate_client::request(waiting, "GET", "status");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), kNotRunning);
    EXPECT_NE(answer.error().detail().find("no complete answer"), std::string::npos) << answer.error().detail();

    ScriptedGate gate(testkit::answer(200, "{}"));
    // A key containing CR LF would break the request's header. It is refused before anything is
    // sent, since the gate records no request, and reported as not running.
    const auto bad_key = gate_client::request(gate.client("line\r\nbreak"), "GET", "status");
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().text(), kNotRunning);
    EXPECT_TRUE(gate.requests().empty());
}

TEST(GateClientOperations, SettingsAndRemovalSendTheirRequests) {
    ScriptedGate gate("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_TRUE(gate_client::settings(gate.client(), true));
    ASSERT_TRUE(gate_client::settings(gate.client(), false));
    ASSERT_TRUE(gate_client::remove_phone(gate.client(), "0123456789abcdef"));
    const auto requests = gate.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/__corvane/control/settings");
    EXPECT_EQ(requests[0].body, R"({"keep_awake":true})");
    EXPECT_EQ(requests[1].body, R"({"keep_awake":false})");
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].target, "/__corvane/control/phones/0123456789abcdef");
    EXPECT_EQ(requests[2].body, "");

    ScriptedGate missing(testkit::answer(404, R"({"error":"not found"})"));
    const auto removed = gate_client::remove_phone(missing.client(), "ffffffffffffffff");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "The gate answered with an error (404 Not Found).");
}

TEST(GateClientOperations, IdsGoIntoThePathAsOneEncodedSegment) {
    ScriptedGate gate("HTTP/1.1 204 No Content\r\n\r\n");
    // Unreserved characters stay as they are. A segment made only of dots is encoded in full, so
    // ".." becomes %2E%2E and cannot act as a dot segment, while "../status" keeps its dots and
    // encodes the slash. Percent, space, ?, #, CR, LF and colon become uppercase hex escapes, and
    // UTF-8 is encoded byte by byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0123456789abcdef", "0123456789abcdef"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"..", "%2E%2E"},
        {"../status", "..%2Fstatus"},
        {"a b?c#d", "a%20b%3Fc%23d"},
        {"line\r\nX: y", "line%0D%0AX%3A%20y"},
        {"%2e", "%252e"},
        {"caf\xc3\xa9", "caf%C3%A9"},
    };
    for (const auto& [id, segment] : cases) {
        ASSERT_TRUE(gate_client::remove_phone(gate.client(), id)) << id;
        ASSERT_TRUE(gate_client::decide_pairing(gate.client(), id, false)) << id;
    }
    const auto requests = gate.requests();
    // Each id produces two requests, removal and then pairing, in that order.
    ASSERT_EQ(requests.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[2 * i].method, "DELETE");
        EXPECT_EQ(requests[2 * i].target, "/__corvane/control/phones/" + cases[i].second);
        EXPECT_EQ(requests[2 * i + 1].method, "POST");
        EXPECT_EQ(requests[2 * i + 1].target, "/__corvane/control/pairing/" + cases[i].second);
        EXPECT_EQ(requests[2 * i + 1].body, R"({"allow":false})");
    }
}

TEST(GateClientStatus, ReadsTheGatesAnswer) {
    // The keys come in another order than the struct's, so fields are matched by name.
    ScriptedGate gate(testkit::answer(
        200,
        R"({"keep_awake":false,"paused":true,"pending":[{"id":"bbbbbbbbbbbbbbbb","name":"Pixel","requested_at":5}],)"
        R"("phones":[{"added_at":1,"id":"aaaaaaaaaaaaaaaa","last_seen":2,"name":"iPhone"}],"signed_out":false})"));
    const auto status = gate_client::status(gate.client());
    ASSERT_TRUE(status) << status.error().text();
    GateStatus expected;
    expected.paused = true;
    expected.keep_awake = false;
    expected.phones = {PhoneInfo{"aaaaaaaaaaaaaaaa", "iPhone", 1, 2}};
    expected.pending = {Pending{"bbbbbbbbbbbbbbbb", "Pixel", 5}};
    EXPECT_EQ(*status, expected);
    EXPECT_EQ(gate.requests()[0].method, "GET");
    EXPECT_EQ(gate.requests()[0].target, "/__corvane/control/status");
}

TEST(GateClientStatus, IsWrittenBackForTheDesktopInItsOwnOrder) {
    // Reading accepts any key order and a phone with no last_seen. Writing uses the fixed order
    // paused, signed_out, keep_awake, phones, pending, and a missing last_seen is written as null.
    const auto read = control_api::read_status(
        R"({"pending":[{"requested_at":5,"name":"Pixel","id":"b"}],"phones":[{"name":"n","id":"a","added_at":1}],)"
        R"("keep_awake":true,"signed_out":true,"paused":false})");
    ASSERT_TRUE(read);
    EXPECT_EQ(gate_client::serialize_status(*read), R"({"paused":false,"signed_out":true,"keep_awake":true,)"
                                                    R"("phones":[{"id":"a","name":"n","added_at":1,"last_seen":null}],)"
                                                    R"("pending":[{"id":"b","name":"Pixel","requested_at":5}]})");
    EXPECT_EQ(gate_client::serialize_pending_field(read->pending),
              R"("pending":[{"id":"b","name":"Pixel","requested_at":5}])");
    EXPECT_EQ(read->pending[0].serialize(), R"({"id":"b","name":"Pixel","requested_at":5})");
}

// ---- the key goes only to a gate of this user ----

constexpr std::string_view kTcpHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(GateClientConnection, FindsTheOwnerOfTheSideThatAcceptedTheConnection) {
    // Port 3110 is 0C26, the client's port 54321 is D431; the addresses are words as the
    // machine stores them (little-endian here).
    const std::string v4 =
        std::string(kTcpHead) +
        "   0: 0100007F:0C26 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
        "   1: 0100007F:D431 0100007F:0C26 01 00000000:00000000 00:00000000 00000000  1001        0 12 1\n"
        "   2: 0100007F:0C26 0100007F:D432 01 00000000:00000000 00:00000000 00000000  1002        0 13 1\n"
        "   3: 0200007F:0C26 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1003        0 14 1\n"
        "   4: garbage\n"
        "   5: 0100007F:0C26 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1005        0 15 1\n";
    EXPECT_EQ(gate_client::accepting_side_owner(v4, 3110, 54321), 1005u)
        << "neither the listener, our own end, another client's connection nor another address";
    // Client port 54322 is D432, which matches row 2.
    EXPECT_EQ(gate_client::accepting_side_owner(v4, 3110, 54322), 1002u);
    // No matching row, or an empty table, gives no owner.
    EXPECT_FALSE(gate_client::accepting_side_owner(v4, 3110, 54323));
    EXPECT_FALSE(gate_client::accepting_side_owner("", 3110, 54321));

    const std::string v6 = std::string(kTcpHead) +
                           "   0: 00000000000000000000000000000000:0C26 00000000000000000000000000000000:0000 0A "
                           "00000000:00000000 00:00000000 00000000  2000        0 21 1\n"
                           "   1: 00000000000000000000000001000000:0C26 00000000000000000000000001000000:D431 01 "
                           "00000000:00000000 00:00000000 00000000  2001        0 22 1\n"
                           "   2: 0000000000000000FFFF00000100007F:0C26 0000000000000000FFFF00000100007F:D431 01 "
                           "00000000:00000000 00:00000000 00000000  2002        0 23 1\n";
    EXPECT_EQ(gate_client::accepting_side_owner(v6, 3110, 54321), 2002u) << "::1 is not 127.0.0.1";
}

TEST(GateClientConnection, OurOwnGateIsOursAndNoConnectionIsNot) {
    ScriptedGate gate(testkit::answer(200, R"({"ok":true})"));
    // A request succeeds only after the owner check, so this shows a gate started by this test's
    // user passes it.
    const auto answer = gate_client::request(gate.client(), "GET", "status");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["ok"], true);
    // Two unused ports have no connection between them, so there is nothing to call ours.
    EXPECT_FALSE(gate_client::connection_is_ours(testkit::free_port(), testkit::free_port()));
}

// Another user's socket on the loopback interface, in a child process of its own.
class Stranger {
public:
    enum class Kind {
        listener_v4,    // on 127.0.0.1 at a port of its choosing; tells whether it was sent anything
        v6_only_on_port  // on [::] at a given port, IPv6 only; it only holds the port
    };

    // A pipe reports readiness. The child drops to gid and uid 65534, opens its listener and
    // writes the port to the pipe. It exits 3, 4 or 5 when those steps fail, and otherwise exits 1
    // or 0 depending on whether bytes arrived.
    explicit Stranger(Kind kind, std::uint16_t port = 0) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // The group goes first, since after giving up root the process could no longer change
            // it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const int fd = kind == Kind::listener_v4 ? listen_v4(port) : listen_v6_only(port);
            if (fd < 0) ::_exit(4);
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(5);
            if (kind == Kind::v6_only_on_port) {
                // The child only holds the port until the destructor kills it.
                for (;;) ::pause();
            }
            ::_exit(was_sent_anything(fd) ? 1 : 0);
        }
        ::close(ready[1]);
        // A child that exits before writing closes the pipe, the read returns 0, and port_ stays
        // 0.
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    ~Stranger() {
        // Kills and reaps the child only when outcome has not already reaped it.
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }
    // 0: nothing was sent to it; 1: bytes arrived.
    int outcome() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        // A child ended by a signal yields -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Binds 127.0.0.1 at a port of the system's choosing and puts that port in `port`.
    static int listen_v4(std::uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A port of 0 in the zeroed address lets the system choose, and getsockname reads the
        // chosen port back.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) return -1;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return fd;
    }

    static int listen_v6_only(std::uint16_t port) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) return -1;
        return fd;
    }

    // Waits up to 3 s for a connection and then up to 3 s for its bytes.
    static bool was_sent_anything(int listener) {
        pollfd waiting{listener, POLLIN, 0};
        // The poll times are in milliseconds, so each wait lasts up to 3 s.
        if (::poll(&waiting, 1, 3000) <= 0) return false;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return false;
        pollfd reading{fd, POLLIN, 0};
        if (::poll(&reading, 1, 3000) <= 0) return false;
        char byte = 0;
        return ::recv(fd, &byte, 1, 0) == 1;
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool waited_ = false;
};

TEST(GateClientConnection, TheKeyIsNeverSentToAnotherUsersListener) {
    // Only root can start a process as another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to start a listener as another user";
    Stranger stranger(Stranger::Kind::listener_v4);
    ASSERT_NE(stranger.port(), 0);
    const GateClient client{"http://127.0.0.1:" + std::to_string(stranger.port()) + "/__corvane/control", "secret"};
    // The status call fails at the owner check, and the child's exit code 0 confirms that nothing
    // was written to it.
    const auto status = gate_client::status(client);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), kNotRunning);
    EXPECT_EQ(stranger.outcome(), 0) << "the key was sent";
}

// An IPv6-only listener on the gate's port takes no connection to 127.0.0.1: another user
// who opens one cannot cut the desktop and the terminal off their own gate.
TEST(GateClientConnection, AnotherUsersIPv6OnlyListenerOnTheGatesPortChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to start a listener as another user";
    ScriptedGate gate(testkit::answer(200, R"({"paused":true})"));
    const auto port = static_cast<std::uint16_t>(std::stoi(gate.client().base.substr(17)));
    Stranger beside(Stranger::Kind::v6_only_on_port, port);
    // The bind succeeding shows the IPv6-only socket holds the same port beside the gate.
    ASSERT_EQ(beside.port(), port) << "the IPv6-only listener could not take the port";
    const auto status = gate_client::status(gate.client());
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->paused);
    // Exactly one request reached the gate, so the IPv6-only listener took none of them.
    ASSERT_EQ(gate.requests().size(), 1u);
}

}  // namespace
}  // namespace corvane
