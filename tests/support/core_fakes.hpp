// In-memory stand-ins for the interfaces that address creation, removal and the heartbeat
// drive: the account service, the systemd units, the secrets store and the engine. Every
// call is written to one journal, so a test can check the order across all of them.
#pragma once

#include "engine.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "setup_record.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::fakes {

// Collects one note per fake call, in the order calls arrive from any thread, so a test can
// compare a single list against the expected sequence across the account, units and secrets fakes.
class Journal {
public:
    void add(std::string entry) {
        const std::lock_guard guard(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Hands back a copy taken under the lock, so a test can read the notes while loop threads are
    // still adding to them.
    std::vector<std::string> entries() const {
        const std::lock_guard guard(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class MemorySecrets final : public SecretStore {
public:
    // A null journal is allowed: the secret store then keeps values without noting any call.
    explicit MemorySecrets(Journal* journal = nullptr) : journal_(journal) {}

    std::optional<std::string> get(std::string_view name) const override {
        const std::lock_guard guard(mutex_);
        auto found = values_.find(name);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    // The note is written before the refusal is checked, so a refused set still shows in the
    // journal but stores nothing.
    Status set(std::string_view name, std::string_view value) override {
        if (journal_) journal_->add("secret " + std::string(name));
        if (refuse_set) return fail(*refuse_set);
        const std::lock_guard guard(mutex_);
        values_[std::string(name)] = std::string(value);
        return {};
    }
    // Removing a name that was never stored only writes the note.
    void remove(std::string_view name) override {
        if (journal_) journal_->add("forget " + std::string(name));
        const std::lock_guard guard(mutex_);
        if (auto found = values_.find(name); found != values_.end()) values_.erase(found);
    }

    // While this holds a sentence, every set fails with it; get keeps answering from what earlier
    // sets stored.
    std::optional<std::string> refuse_set;  // the sentence a set fails with

private:
    Journal* journal_;
    mutable std::mutex mutex_;
    // The transparent comparator lets find take a string_view without building a std::string
    // first.
    std::map<std::string, std::string, std::less<>> values_;
};

class FakeServices final : public services::ServiceManager {
public:
    explicit FakeServices(Journal& journal) : journal_(journal) {}

    // Order is note, hook, record, then refusal: a unit named in refuse_install is still passed to
    // on_install and kept in `units`, so a test sees the attempt even when it fails.
    Status install_unit(const services::ServiceUnit& unit) override {
        journal_.add("install " + unit.name);
        if (on_install) on_install(unit);
        units.push_back(unit);
        if (auto refused = refuse_install.find(unit.name); refused != refuse_install.end()) {
            return fail(refused->second);
        }
        return {};
    }
    Status install_autostart(std::string_view label, const std::filesystem::path& program) override {
        journal_.add("autostart " + std::string(label) + " " + program.string());
        if (refuse_autostart) return fail(*refuse_autostart);
        return {};
    }
    Status restart(std::string_view label) override {
        journal_.add("restart " + std::string(label));
        if (auto refused = refuse_restart.find(std::string(label)); refused != refuse_restart.end()) {
            return fail(refused->second);
        }
        return {};
    }
    // Without an `active` function every label reads as inactive.
    bool is_active(std::string_view label) override {
        journal_.add("active? " + std::string(label));
        if (active) return active(label);
        return false;
    }
    // Answers false for every label and, unlike the other calls, leaves no note.
    bool autostart_exists(std::string_view) override { return false; }
    Status remove(std::string_view label) override {
        journal_.add("remove " + std::string(label));
        if (auto refused = refuse_remove.find(std::string(label)); refused != refuse_remove.end()) {
            return fail(refused->second);
        }
        return {};
    }

    std::vector<services::ServiceUnit> units;
    std::map<std::string, std::string> refuse_install;  // service name -> sentence
    std::map<std::string, std::string> refuse_remove;   // label -> sentence
    std::map<std::string, std::string> refuse_restart;  // label -> sentence
    std::optional<std::string> refuse_autostart;
    std::function<bool(std::string_view)> active;
    std::function<void(const services::ServiceUnit&)> on_install;

private:
    Journal& journal_;
};

// The account service: each operation answers what the test put in its queue (success when
// the queue is empty), and every call is noted with its arguments.
class FakeAccount final : public platform::AccountClient {
public:
    explicit FakeAccount(Journal& journal) : journal_(journal) {}

    // Sending a code always succeeds and writes no note; verify always fails, since these fakes
    // serve only address creation, removal and the heartbeat.
    Status send_code(std::string_view) override { return {}; }
    Result<platform::SignIn> verify(std::string_view, std::string_view, std::string_view) override {
        return std::unexpected(platform::unreachable("not in this test"));
    }
    // Queued answers are used once each, front first; once the queue is empty every call returns
    // `registration`. For example, with one failure queued, the first call fails and the second
    // gets id c-1.
    Result<platform::Registration> register_computer(std::string_view token,
                                                     const platform::RegisterBody& body) override {
        journal_.add("register " + std::string(token));
        bodies.push_back(body);
        if (!register_answers.empty()) {
            auto answer = register_answers.front();
            register_answers.pop_front();
            return answer;
        }
        return registration;
    }
    Status update_ports(std::string_view token, std::string_view id, std::uint16_t app_port,
                        std::optional<std::uint16_t> screen_port) override {
        // A missing screen port is written as "null", e.g. "update_ports t c-1 8080 null".
        journal_.add("update_ports " + std::string(token) + " " + std::string(id) + " " + std::to_string(app_port) +
                     " " + (screen_port ? std::to_string(*screen_port) : "null"));
        return next(update_answers);
    }
    // The last queued answer is never removed: with a failure then a success queued, the first
    // probe fails and every later probe succeeds. An empty queue answers reachable with 200.
    // on_probe runs after the note and before the answer.
    Result<platform::Probe> probe(std::string_view token, std::string_view id) override {
        journal_.add("probe " + std::string(token) + " " + std::string(id));
        if (on_probe) on_probe();
        if (!probe_answers.empty()) {
            auto answer = probe_answers.front();
            if (probe_answers.size() > 1) probe_answers.pop_front();  // the last answer repeats
            return answer;
        }
        return platform::Probe{true, 200};
    }
    // The beat is stored under the same lock that beats_so_far takes, so a test can poll the beats
    // while the heartbeat runs on another thread.
    Status heartbeat(std::string_view token, std::string_view id, const platform::TextMap& versions,
                     const platform::TextMap& health) override {
        journal_.add("heartbeat " + std::string(token) + " " + std::string(id));
        {
            const std::lock_guard guard(mutex_);
            beats.push_back({versions, health});
        }
        return next(heartbeat_answers);
    }
    Status delete_computer(std::string_view token, std::string_view id) override {
        journal_.add("delete_computer " + std::string(token) + " " + std::string(id));
        return next(delete_computer_answers);
    }
    Status delete_device(std::string_view token, std::string_view id) override {
        journal_.add("delete_device " + std::string(token) + " " + std::string(id));
        return next(delete_device_answers);
    }

    struct Beat {
        platform::TextMap versions;
        platform::TextMap health;
    };

    // Returned by register_computer whenever register_answers is empty.
    platform::Registration registration{"c-1", "blue-fox.corvane.example", "tunnel-1"};
    std::deque<Result<platform::Registration>> register_answers;
    std::deque<Status> update_answers;
    std::deque<Result<platform::Probe>> probe_answers;
    std::deque<Status> heartbeat_answers;
    std::deque<Status> delete_computer_answers;
    std::deque<Status> delete_device_answers;
    std::function<void()> on_probe;
    std::vector<platform::RegisterBody> bodies;
    std::vector<Beat> beats;

    // Copies the beats under the lock rather than reading `beats` directly.
    std::vector<Beat> beats_so_far() const {
        const std::lock_guard guard(mutex_);
        return beats;
    }

private:
    // Shared by update_ports, heartbeat and both deletes: an empty queue means success, and each
    // queued answer is taken once, front first.
    Status next(std::deque<Status>& answers) {
        const std::lock_guard guard(mutex_);
        if (answers.empty()) return {};
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }

    Journal& journal_;
    mutable std::mutex mutex_;
};

}  // namespace corvane::fakes
