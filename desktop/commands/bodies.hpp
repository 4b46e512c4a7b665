// The bodies of the window commands, one function each, grouped by the file that defines
// them. Each answers one JSON value or fails with one sentence for the page.
#pragma once

#include "commands/command.hpp"

#include <atomic>
#include <chrono>

namespace corvane::desktop::commands {

// state_help.cpp: where setup stands, and pages elsewhere.
Answer state_get(Handle&, const Args&);
Answer system_os(Handle&, const Args&);
Answer signed_out(Handle&, const Args&);
Answer open_help(Handle&, const Args&);
Answer open_settings(Handle&, const Args&);

// sign_in.cpp
Answer sign_in_send_code(Handle&, const Args&);
Answer sign_in_verify(Handle&, const Args&);

// checks.cpp: system checks, parts, all checks and their fixes.
Answer checks_run(Handle&, const Args&);
Answer parts_install(Handle&, const Args&);
Answer checks_all(Handle&, const Args&);
Answer checks_fix(Handle&, const Args&);

// address.cpp
Answer address_get(Handle&, const Args&);

// agent.cpp
Answer agent_status(Handle&, const Args&);
Answer agent_install(Handle&, const Args&);
Answer agent_save_key(Handle&, const Args&);
Answer agent_test(Handle&, const Args&);
// How long agent_test waits for the agent's answer; the suites shorten it.
extern std::atomic<std::chrono::milliseconds> agent_answer_limit;

// projects.cpp: projects folder, screen and keep-awake.
Answer projects_candidates(Handle&, const Args&);
Answer projects_choose(Handle&, const Args&);
Answer screen_check(Handle&, const Args&);
Answer screen_skip(Handle&, const Args&);
Answer awake_status(Handle&, const Args&);
Answer awake_set(Handle&, const Args&);

// phone.cpp: pairing and phones.
Answer phone_code(Handle&, const Args&);
Answer phone_done(Handle&, const Args&);
Answer gate_status(Handle&, const Args&);
Answer pairing_decide(Handle&, const Args&);
Answer phone_remove(Handle&, const Args&);

// lifecycle.cpp: start over and uninstall.
Answer start_over(Handle&, const Args&);
Answer uninstall(Handle&, const Args&);

// diagnostics.cpp
Answer diagnostics_save(Handle&, const Args&);

}  // namespace corvane::desktop::commands
