// What outsiders do to the gate, seen from their end: whether the gate still holds a
// connection or has ended it, in what order it ended a row of them, heads of a given size,
// pairing bodies withheld, and a pairing allowed as the person would. For the suites of
// requests an outsider could send to hurt the gate (tests/unit/gate/hostile_*_test.cpp).
#pragma once

#include "gate_harness.hpp"
#include "json_util.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::gate::testing {

// Whether the gate keeps the connection open without a word: its peer is still waiting.
inline bool still_waiting(const Client& client) {
    char byte;
    return ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether the gate ends the connection within a generous limit (bytes it sends are dropped).
inline bool ended_by_gate(const Client& client) { return closes_within(client.fd(), 20s); }

// Which of `clients` the gate has ended so far, as a line of 'x' (ended) and '.' (waiting).
inline std::string ended_pattern(const std::vector<std::unique_ptr<Client>>& clients) {
    std::string pattern;
    for (const auto& client : clients) pattern += still_waiting(*client) ? '.' : 'x';
    return pattern;
}

// How many of `clients` the gate ended, once those it ended are the first ones: those
// chosen end on their own threads, a moment after the newcomer was served. None when the
// ended ones never come to be the first ones.
inline std::optional<std::size_t> oldest_ended(const std::vector<std::unique_ptr<Client>>& clients) {
    std::string pattern;
    const bool in_order = testkit::comes_true(
        [&] {
            pattern = ended_pattern(clients);
            return pattern.find('x', pattern.find('.')) == std::string::npos;
        },
        10s);
    if (!in_order) {
        ADD_FAILURE() << "not the oldest first: " << pattern;
        return std::nullopt;
    }
    return pattern.find('.') == std::string::npos ? pattern.size() : pattern.find('.');
}

// A request head of exactly `size` bytes, padded with filler fields of 30,000 bytes at most.
inline std::string head_of_size(std::size_t size,
                                std::string head = "GET /__corvane/health HTTP/1.1\r\nhost: gate\r\n") {
    const std::string_view field = "x-fill: ";
    while (head.size() + 2 < size) {
        const std::size_t room = size - head.size() - 2;  // the final blank line
        const std::size_t value = std::min<std::size_t>(30000, room - field.size() - 2);
        head += std::string(field) + std::string(value, 'a') + "\r\n";
    }
    return head + "\r\n";
}

// Whether an answer has reached the phone and waits to be read.
inline bool answer_waiting(const Client& phone) {
    char byte;
    return ::recv(phone.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// A pairing request's head of `size` bytes whose body never comes: the gate holds it while
// it waits. It asks to be told before sending its body, so that the 100 answer shows when
// the gate has read the head and waits.
inline std::string withheld_body_head(std::size_t size) {
    return head_of_size(size,
                        "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\nexpect: 100-continue\r\n"
                        "content-length: 100\r\n");
}

// Opens a connection that sends `head` and waits until the gate waits for its body.
inline std::unique_ptr<Client> waiting_for_body(std::uint16_t port, const std::string& head) {
    auto client = std::make_unique<Client>(port);
    if (!client->send(head)) return nullptr;
    const auto told = client->read_head();
    if (!told || told->status != 100) return nullptr;
    return client;
}

inline constexpr std::size_t kLargeHead = 300 * 1024;

inline int status_of(const std::optional<Reply>& reply) { return reply ? reply->status : 0; }

// The ids of the pairings that wait for the person's answer now.
inline std::set<std::string> pending_ids(GateServer& gate) {
    std::set<std::string> ids;
    const auto status = json_util::parse(gate.control("GET", "status").value().body);
    for (const auto& pending : status.value().at("pending")) ids.insert(pending.at("id").get<std::string>());
    return ids;
}

// A pairing with a fresh code, whose request `send` writes on the phone's connection; the
// person allows it as soon as it waits (its own request, not one that waited before).
// Answers the status the phone gets.
inline int allowed_pairing(GateServer& gate, const std::function<void(Client&, const std::string& code)>& send) {
    const auto made = gate.control("POST", "code");
    if (!made || made->status != 200) return 0;
    const auto code = json_util::parse(made->body).value().at("code").get<std::string>();
    const auto before = pending_ids(gate);
    Client phone(gate.port());
    send(phone, code);
    std::string id;
    const bool asked = testkit::comes_true([&] {
        if (answer_waiting(phone)) return true;
        for (const auto& pending : pending_ids(gate)) {
            if (!before.contains(pending)) id = pending;
        }
        return !id.empty();
    });
    if (asked && !id.empty()) gate.control("POST", "pairing/" + id, R"({"allow":true})");
    return status_of(phone.read_reply());
}

}  // namespace corvane::gate::testing
