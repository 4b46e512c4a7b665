// Address creation and removal against the real parts: a private systemd user manager runs
// the three units from a data folder laid out as the parts installation leaves it (the
// program itself, this machine's node, the real engine package, and the connector stand-in
// that relays a loopback "public" port to the gate), the account service is the node
// stand-in, and a phone pairs and reaches the engine through that public port.
//
// Each test runs in a network namespace of its own with only a loopback interface, so the
// preferred ports (3101 for the engine, 3110 for the gate) are free whatever else runs on
// this machine, and nothing a test starts can reach another test's services.
#include "address_setup.hpp"
#include "engine.hpp"
#include "gate_client.hpp"
#include "http_client.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "real_engine.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "setup_record.hpp"
#include "testkit.hpp"
#include "uninstall.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kProgress = {"Starting the engine", "Starting the gate", "Creating your address",
                                            "Starting the connector", "Testing from outside your network"};

using testkit::read;
using testkit::write;

using testkit::wait_until;

// Moves the calling thread, and so every thread and process it starts later, into a new
// network namespace with its loopback interface up.
void private_loopback() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of its own: " << std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const int error = errno;
    ::close(fd);
    ASSERT_TRUE(up) << "the loopback interface: " << std::strerror(error);
}

// The real engine client whose wait for the engine is cut short, so that an engine that
// never answers fails the run in seconds; it notes the wait that setup asked for.
std::chrono::milliseconds asked_engine_wait{0};
class ShortWaitEngine final : public EngineClient {
public:
    explicit ShortWaitEngine(std::unique_ptr<EngineClient> real) : real_(std::move(real)) {}
    bool wait_ready(std::chrono::milliseconds limit) override {
        asked_engine_wait = limit;
        return real_->wait_ready(std::min<std::chrono::milliseconds>(limit, 4s));
    }
    Status ensure_account(SecretStore& secrets) override { return real_->ensure_account(secrets); }

private:
    std::unique_ptr<EngineClient> real_;
};
std::unique_ptr<EngineClient> short_wait_engine(std::uint16_t port) {
    return std::make_unique<ShortWaitEngine>(engine::connect(port));
}

// The control group hierarchies that systemd tracks processes in: the named and the
// unified one of a hybrid layout, or the unified one alone.
std::vector<fs::path> cgroup_roots() {
    std::vector<fs::path> roots;
    for (const fs::path root : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
        if (fs::exists(root / "cgroup.procs")) roots.push_back(root);
    }
    if (roots.size() == 3) roots.pop_back();  // /sys/fs/cgroup is then only the folder above them
    return roots;
}

struct Outcome {
    Result<std::string> result;
    std::vector<std::string> progress;
};

class AddressWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testkit::RealEngine::installed())
            << "the engine is missing from " << testkit::RealEngine::package_dir()
            << ": run tests/support/prepare-world.sh";
        ASSERT_NO_FATAL_FAILURE(private_loopback());
        ASSERT_NO_FATAL_FAILURE(start_standin());
        ASSERT_NO_FATAL_FAILURE(start_manager());
        ASSERT_NO_FATAL_FAILURE(lay_out_data());
        ASSERT_NO_FATAL_FAILURE(sign_in());
    }

    void TearDown() override {
        // Ending the manager stops every unit it runs; then the account stand-in goes.
        if (manager) {
            manager->signal(SIGTERM);
            if (!manager->wait(30s)) manager->kill();
        }
        standin.reset();
        if (!cgroup.empty()) {
            for (const auto& root : cgroup_roots()) remove_cgroup(root / cgroup);
        }
    }

    // The groups of earlier runs of this suite whose test process is gone.
    static void remove_abandoned_cgroups(const fs::path& root) {
        constexpr std::string_view kPrefix = "corvane-world-";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(kPrefix)) continue;
            const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + kPrefix.size()));
            if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) remove_cgroup(entry.path());
        }
    }

    // Ends what is left of the manager's processes in its control group, by their ids, and
    // removes the group, innermost first.
    static void remove_cgroup(const fs::path& group) {
        std::error_code ec;
        if (!fs::is_directory(group, ec)) return;
        for (const auto& entry : fs::directory_iterator(group, ec)) {
            if (entry.is_directory(ec)) remove_cgroup(entry.path());
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::istringstream pids(read(group / "cgroup.procs"));
            for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
            if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return;
            std::this_thread::sleep_for(50ms);
        }
    }

    void start_standin() {
        const fs::path port_file = dir / "standin.json";
        // Like the manager below, it ends with the test process, even one that crashed.
        standin.emplace(std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "node",
                                                 (testkit::source_dir() / "tests/e2e/lib/account-standin.mjs").string(),
                                                 "--port-file", port_file.string()});
        wait_until([&] { return fs::exists(port_file); }, "the account stand-in");
        const json line = json::parse(read(port_file));
        api = line.at("url").get<std::string>();
        site = line.at("site").get<std::string>();
        account.emplace(api);
    }

    void start_manager() {
        const fs::path runtime = dir / "run";
        const fs::path config = home / ".config";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directories(config);
        env.set("XDG_RUNTIME_DIR", runtime.string())
            .set("HOME", home.string())
            .set("XDG_CONFIG_HOME", config.string())
            .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string())
            .set("LANG", "C.UTF-8")
            .unset("CORVANE_LABEL_PREFIX")
            .unset("CORVANE_DATA_DIR");
        // What the units need, in the manager's environment: the account service and the
        // tunnel registry of the stand-in. The engine asks the npm registry for its newest
        // version at start and blocks until the answer; offline it is told at once.
        testkit::RunOptions options;
        // The manager runs in a control group of its own (the script joins the one named
        // here), so that stopping this world's units never touches another world's; it is
        // told to stop when the test process ends.
        cgroup = "corvane-world-" + std::to_string(::getpid());
        options.env = {{"CORVANE_API", api},
                       {"CORVANE_TEST_TUNNEL_REGISTRY", site},
                       {"npm_config_offline", "true"},
                       {"CORVANE_TEST_CGROUP", cgroup}};
        for (const auto& root : cgroup_roots()) remove_abandoned_cgroups(root);
        std::vector<std::string> argv = {
            "setpriv", "--pdeathsig", "TERM",
            "unshare", "-m",          "--propagation",
            "private", "bash",        (testkit::source_dir() / "tests/support/systemd-user-manager.sh").string()};
        manager.emplace(argv, options);
        wait_until([] { return services::systemctl({"show-environment"}).has_value(); }, "the systemd user manager");
        const auto [unit_dir, autostart_dir] = paths::config_dirs();
        services.emplace(unit_dir, autostart_dir);
        labels = services::unit_labels();
    }

    // The data folder as a parts installation leaves it, with links in place of the large
    // parts: the runner and node follow them to the real files.
    void lay_out_data() {
        fs::create_directories(data / "bin");
        fs::copy_file(testkit::corvane_bin(), data / "bin/corvane");
        fs::permissions(data / "bin/corvane", fs::perms(0755));
        fs::create_directories(data / "runtime/node/bin");
        fs::create_symlink("/usr/bin/node", data / "runtime/node/bin/node");
        fs::create_directories(data / "engine/node_modules/@cloudcli-ai");
        fs::create_directory_symlink(testkit::RealEngine::package_dir(),
                                     data / "engine/node_modules/@cloudcli-ai/cloudcli");
        fs::create_directories(data / "connector");
        fs::copy_file(testkit::source_dir() / "tests/support/fake-cloudflared", data / "connector/cloudflared");
        fs::permissions(data / "connector/cloudflared", fs::perms(0755));
        // No sleep inhibitor exists here; the gate is told not to try.
        write(data / "gate.json", R"({"keep_awake": false})");
        secrets.emplace(data / "secrets.json");
    }

    // The sign-in step through the stand-in's e-mailed code, as the setup flows do it.
    void sign_in() {
        const std::string email = "ana@corvane.test";
        ASSERT_TRUE(account->send_code(email).has_value());
        const std::string code = control("GET", "code?email=ana%40corvane.test").at("code").get<std::string>();
        auto signed_in = account->verify(email, code, "World desk");
        ASSERT_TRUE(signed_in.has_value()) << signed_in.error().text();
        token = signed_in->token;
        device_id = signed_in->device_id;
        ASSERT_TRUE(secrets->set("platform-token", token).has_value());
        State state;
        state.email = email;
        state.handle = signed_in->user.handle;
        state.device_id = device_id;
        state.add_step("sign-in");
        ASSERT_TRUE(State::save(state, data / "state.json").has_value());
    }

    json control(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
        http::Request request;
        request.method = method;
        request.url = site + "/__standin/" + path;
        request.timeout = 10s;
        if (body) request.body = body->dump();
        auto response = http::send(request);
        EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().text());
        if (!response || response->body.empty()) return nullptr;
        return json::parse(response->body, nullptr, false);
    }

    void force(const json& rule) {
        control("DELETE", "force");
        control("POST", "force", rule);
    }

    SetupContext context(EngineFactory engines = engine::connect) {
        return SetupContext{
            .program = data / "bin/corvane",
            .app = dir / "Corvane/corvane-desktop",
            .probe_interval = 200ms,
            .probe_limit = 60s,
            .account = *account,
            .engines = engines,
            .services = *services,
            .secrets = *secrets,
            .data = data,
        };
    }

    // One run from the State saved in the data folder, as the setup flows start one.
    Outcome create(const SetupContext& with) {
        State state = State::load(data / "state.json");
        std::vector<std::string> progress;
        auto result = address_setup::create_address(with, state, "World desk",
                                                    [&](std::string_view stage) { progress.emplace_back(stage); });
        return Outcome{std::move(result), std::move(progress)};
    }

    // What systemd knows of a unit, and what its service wrote, for a failing check's message.
    std::string describe(const std::string& label) const {
        const auto shown =
            testkit::run({"systemctl", "--user", "show", "-p",
                          "ActiveState,SubState,NRestarts,ExecMainCode,ExecMainStatus,Result", label + ".service"});
        const std::string name = label.substr(label.rfind('.') + 1);
        return label + ":\n" + shown.out + shown.err + "its log:\n" + read(data / "logs" / (name + ".log"));
    }

    bool unit_file(const std::string& label) const { return fs::exists(services->unit_dir() / (label + ".service")); }

    // The one computer the stand-in knows.
    json computer() {
        const json computers = control("GET", "state").at("computers");
        EXPECT_EQ(computers.size(), 1u) << computers.dump();
        return computers.empty() ? json(nullptr) : computers[0];
    }

    // A full address creation that must succeed; answers the address.
    void set_up_address(std::string& address) {
        Outcome run = create(context());
        ASSERT_TRUE(run.result.has_value()) << run.result.error().text() << "\nengine log:\n"
                                            << read(data / "logs/engine.log") << "\ngate log:\n"
                                            << read(data / "logs/gate.log") << "\nconnector log:\n"
                                            << read(data / "logs/connector.log");
        EXPECT_EQ(run.progress, kProgress);
        address = *run.result;
    }

    testkit::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path data = dir / "data";
    testkit::EnvOverride env;
    std::optional<testkit::Child> standin;
    std::optional<testkit::Child> manager;
    std::string cgroup;
    std::optional<services::SystemdServices> services;
    std::optional<platform::HttpAccountClient> account;
    std::optional<SecretsFile> secrets;
    std::string api;
    std::string site;
    std::string token;
    std::string device_id;
    services::UnitLabels labels;
};

TEST_F(AddressWorld, CreatesAnAddressThatAPairedPhoneReachesTheEngineThrough) {
    std::string address;
    ASSERT_NO_FATAL_FAILURE(set_up_address(address));

    const json registered = computer();
    EXPECT_EQ(address, registered.at("hostname").get<std::string>());
    EXPECT_EQ(registered.at("name"), "World desk");
    EXPECT_EQ(registered.at("os"), "linux");
    EXPECT_EQ(registered.at("arch"), "x64");
    EXPECT_EQ(registered.at("app_port"), 3110);
    EXPECT_TRUE(registered.at("screen_port").is_null());

    const State state = State::load(data / "state.json");
    EXPECT_EQ(state.engine_port, 3101);
    EXPECT_EQ(state.gate_port, 3110);
    EXPECT_EQ(state.computer_id, registered.at("id").get<std::string>());
    EXPECT_EQ(state.hostname, address);
    EXPECT_EQ(state.steps_done, (std::vector<std::string>{"sign-in", "address"}));
    EXPECT_EQ(state.device_id, device_id);

    for (const auto& label : {labels.engine, labels.gate, labels.connector}) {
        EXPECT_TRUE(services->is_active(label)) << describe(label);
    }
    EXPECT_TRUE(services->autostart_exists(services::app_label()));
    EXPECT_TRUE(fs::exists(data / "engine/auth.db")) << "the engine keeps its accounts in the data folder";
    EXPECT_EQ(secrets->get("tunnel-token"), registered.at("tunnel_token").get<std::string>());

    // The stand-in's probe reached the gate's health route through the connector's port.
    const json world = control("GET", "state");
    const json tunnel = world.at("tunnels").value(registered.at("tunnel_token").get<std::string>(), json());
    ASSERT_TRUE(tunnel.is_object()) << world.at("tunnels").dump();
    const std::string outside = "http://127.0.0.1:" + std::to_string(tunnel.at("public_port").get<int>());
    const std::string probe_path = "/api/computers/" + registered.at("id").get<std::string>() + "/probe";
    EXPECT_TRUE(std::any_of(world.at("requests").begin(), world.at("requests").end(),
                            [&](const json& r) { return r.at("path") == probe_path; }));
    http::Request health;
    health.url = outside + "/__corvane/health";
    auto healthy = http::send(health);
    ASSERT_TRUE(healthy.has_value()) << healthy.error().text();
    EXPECT_EQ(healthy->status, 200u);

    // A phone pairs through the public port; the person consents through the control API.
    const auto gate = gate_client::new_client(state.gate_port, *secrets);
    ASSERT_TRUE(gate.has_value());
    auto code = gate_client::request(*gate, "POST", "code");
    ASSERT_TRUE(code.has_value()) << code.error().text();
    auto asked = std::async(std::launch::async, [&] {
        http::Request pair;
        pair.method = "POST";
        pair.url = outside + "/__corvane/pair";
        pair.headers = {{"content-type", "application/json"}};
        pair.body = json{{"code", code->at("code")}, {"name", "Ana's phone"}}.dump();
        pair.timeout = 60s;
        return http::send(pair);
    });
    std::string pending_id;
    ASSERT_NO_FATAL_FAILURE(wait_until(
        [&] {
            auto status = gate_client::status(*gate);
            if (!status || status->pending.empty()) return false;
            EXPECT_EQ(status->pending[0].name, "Ana's phone");
            pending_id = status->pending[0].id;
            return true;
        },
        "the phone's pairing request"));
    auto decided = gate_client::request(*gate, "POST", "pairing/" + pending_id, json{{"allow", true}});
    ASSERT_TRUE(decided.has_value()) << decided.error().text();
    auto paired = asked.get();
    ASSERT_TRUE(paired.has_value()) << paired.error().text();
    ASSERT_EQ(paired->status, 200u) << paired->body;
    const std::string key = json::parse(paired->body).at("key").get<std::string>();

    http::Request user;
    user.url = outside + "/api/auth/user";
    user.headers = {{"authorization", "Bearer " + key}};
    auto engine_user = http::send(user);
    ASSERT_TRUE(engine_user.has_value()) << engine_user.error().text();
    ASSERT_EQ(engine_user->status, 200u) << engine_user->body;
    EXPECT_EQ(json::parse(engine_user->body).at("user").at("username"), "corvane");

    user.headers = {{"authorization", "Bearer cvn_not-a-paired-phone"}};
    auto stranger = http::send(user);
    ASSERT_TRUE(stranger.has_value());
    EXPECT_EQ(stranger->status, 401u);
}

TEST_F(AddressWorld, WithoutASignInNothingIsTouched) {
    secrets->remove("platform-token");
    const std::string saved = read(data / "state.json");
    Outcome run = create(context());
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().kind(), ErrorKind::signed_out);
    EXPECT_EQ(run.result.error().text(), "You're signed out. Sign in again.");
    EXPECT_TRUE(run.progress.empty());
    EXPECT_EQ(read(data / "state.json"), saved);
    EXPECT_FALSE(fs::exists(data / "logs"));
    EXPECT_FALSE(fs::exists(services->unit_dir()) && !fs::is_empty(services->unit_dir()));
    EXPECT_FALSE(secrets->get("control-key").has_value());
    const json world = control("GET", "state");
    for (const json& request : world.at("requests")) {
        EXPECT_FALSE(request.at("path").get<std::string>().starts_with("/api/computers")) << request.at("path");
    }
}

TEST_F(AddressWorld, AnEngineThatNeverAnswersStopsTheRunBeforeTheGate) {
    // A node that ends at once: systemd keeps starting the engine, which never listens.
    fs::remove(data / "runtime/node/bin/node");
    write(data / "runtime/node/bin/node", "#!/bin/sh\nexit 3\n", fs::perms(0755));

    Outcome run = create(context(short_wait_engine));
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), address_setup::engine_not_started());
    EXPECT_EQ(run.result.error().text(),
              "The engine didn't start. Try again, or restart this computer if it keeps happening.");
    EXPECT_EQ(asked_engine_wait, 60s);
    EXPECT_EQ(run.progress, std::vector<std::string>{"Starting the engine"});

    const State state = State::load(data / "state.json");
    EXPECT_EQ(state.engine_port, 3101);
    EXPECT_FALSE(state.gate_port.has_value());
    EXPECT_TRUE(unit_file(labels.engine));
    EXPECT_FALSE(unit_file(labels.gate));
    EXPECT_FALSE(unit_file(labels.connector));
    EXPECT_FALSE(secrets->get("control-key").has_value());
    EXPECT_TRUE(control("GET", "state").at("computers").empty());
}

TEST_F(AddressWorld, AccountFailuresKeepWhatWasDoneAndShowTheirSentence) {
    struct Case {
        json rule;
        std::string sentence;
        std::size_t progress;  // texts reported before the failure
        bool registered;       // the tunnel token is stored
        bool recorded;         // computer_id and hostname are saved
    };
    const Case cases[] = {
        {{{"method", "POST"}, {"path", "/api/computers"}, {"status", 401}, {"body", {{"error", "unauthorized"}}}},
         "You're signed out. Sign in again.",
         3,
         false,
         false},
        {{{"method", "POST"},
          {"path", "/api/computers"},
          {"status", 502},
          {"body", {{"message", "No tunnel capacity"}}}},
         "Couldn't create your address: No tunnel capacity",
         3,
         false,
         false},
        {{{"method", "POST"}, {"path", "/api/computers"}, {"status", 500}, {"body", {{"message", "boom"}}}},
         "Corvane answered with an error (500): boom",
         3,
         false,
         false},
        {{{"method", "PATCH"}, {"path", "/api/computers/"}, {"status", 500}, {"body", {{"message", "ports"}}}},
         "Corvane answered with an error (500): ports",
         3,
         true,
         false},
        // A failed probe is not tried again.
        {{{"method", "GET"}, {"path", "/api/computers/"}, {"status", 401}, {"body", {{"error", "unauthorized"}}}},
         "You're signed out. Sign in again.",
         5,
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.dump());
        force(c.rule);
        Outcome run = create(context());
        control("DELETE", "force");
        ASSERT_FALSE(run.result.has_value());
        EXPECT_NE(run.result.error().kind(), ErrorKind::failed) << "an account service kind";
        EXPECT_EQ(run.result.error().text(), c.sentence);
        EXPECT_EQ(run.progress, std::vector<std::string>(kProgress.begin(), kProgress.begin() + c.progress));

        const State state = State::load(data / "state.json");
        EXPECT_EQ(state.engine_port, 3101);
        EXPECT_EQ(state.gate_port, 3110);
        EXPECT_EQ(state.computer_id.has_value(), c.recorded);
        EXPECT_EQ(state.hostname.has_value(), c.recorded);
        EXPECT_FALSE(state.has_step("address"));
        EXPECT_TRUE(services->is_active(labels.engine)) << describe(labels.engine);
        EXPECT_TRUE(services->is_active(labels.gate)) << describe(labels.gate);
        EXPECT_EQ(unit_file(labels.connector), c.recorded);
        EXPECT_FALSE(services->autostart_exists(services::app_label()));
        EXPECT_TRUE(secrets->get("control-key").has_value());
        EXPECT_EQ(secrets->get("tunnel-token").has_value(), c.registered);
    }
}

TEST_F(AddressWorld, AnAddressThatNeverAnswersKeepsTheRegistrationButNotTheStep) {
    force({{"method", "GET"},
           {"path", "/api/computers/"},
           {"status", 200},
           {"body", {{"reachable", false}, {"status", nullptr}}}});
    SetupContext with = context();
    with.probe_limit = 1s;
    Outcome run = create(with);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), address_setup::not_reachable());
    EXPECT_EQ(run.result.error().text(),
              "Your address was created but can't be reached yet. Check your internet connection and try again.");
    EXPECT_EQ(run.progress, kProgress);

    const json registered = computer();
    const State state = State::load(data / "state.json");
    EXPECT_EQ(state.computer_id, registered.at("id").get<std::string>());
    EXPECT_EQ(state.hostname, registered.at("hostname").get<std::string>());
    EXPECT_EQ(state.steps_done, std::vector<std::string>{"sign-in"});
    for (const auto& label : {labels.engine, labels.gate, labels.connector}) {
        EXPECT_TRUE(services->is_active(label)) << describe(label);
    }
    EXPECT_FALSE(services->autostart_exists(services::app_label()));
}

TEST_F(AddressWorld, RemovalTakesAFullSetupAwayAndLeavesTheEngineItLinked) {
    std::string address;
    ASSERT_NO_FATAL_FAILURE(set_up_address(address));
    const State state = State::load(data / "state.json");
    ASSERT_TRUE(state.computer_id.has_value());

    const auto lines = uninstall::uninstall_all(*account, *services, *secrets, state, data).lines;
    EXPECT_EQ(lines, (std::vector<std::string>{"Removed the connector", "Removed the helper", "Removed the engine",
                                               "Removed the login item", "Removed this computer's address",
                                               "Signed this computer out", "Deleted Corvane's folder"}));

    for (const auto& label : {labels.engine, labels.gate, labels.connector}) {
        EXPECT_FALSE(services->is_active(label)) << label;
        EXPECT_FALSE(unit_file(label)) << label;
    }
    EXPECT_FALSE(services->autostart_exists(services::app_label()));
    const json world = control("GET", "state");
    EXPECT_TRUE(world.at("computers").empty()) << world.at("computers").dump();
    EXPECT_EQ(std::count(world.at("devices").begin(), world.at("devices").end(), device_id), 0);
    auto after = account->probe(token, *state.computer_id);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind(), ErrorKind::signed_out);

    EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
    EXPECT_TRUE(testkit::RealEngine::installed()) << "removal followed the link into the engine it ran";
    for (const std::uint16_t port : {*state.engine_port, *state.gate_port}) {
        http::Request request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
        request.timeout = 5s;
        EXPECT_FALSE(http::send(request).has_value()) << "something still answers on " << port;
    }
}

TEST_F(AddressWorld, RemovalNamingTheHomeFolderDeletesNothingThere) {
    write(home / "notes.txt", "mine");
    const State state = State::load(data / "state.json");
    const auto lines = uninstall::uninstall_all(*account, *services, *secrets, state, home).lines;
    EXPECT_EQ(lines, (std::vector<std::string>{"Removed the connector", "Removed the helper", "Removed the engine",
                                               "Removed the login item", "Signed this computer out",
                                               "Couldn't delete Corvane's folder: " + home.string() +
                                                   " is your home folder, so nothing was deleted."}));
    EXPECT_EQ(read(home / "notes.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(home / ".config"));
    EXPECT_TRUE(fs::exists(data / "state.json"));
}

}  // namespace
}  // namespace corvane
