// The tunnels that carry upgraded connections (and the screen bridges) until they end or
// are cut, and the registry that cuts them by phone.
#pragma once

#include "gate/server/http.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gate {

// Lets its holder cut a running tunnel or bridge from any thread.
class TaskHandle {
public:
    virtual ~TaskHandle() = default;
    virtual void abort() = 0;
    virtual bool finished() const = 0;
};

// Copies bytes both ways between the two connections until both ends finish, either
// fails, or the handle aborts it. Starts at once, on the phone connection's executor,
// whose context (the engine side's too) one thread runs, as each of the gate's does.
std::shared_ptr<TaskHandle> start_tunnel(server::Upgraded phone, server::Upgraded engine);

// Live tunnels and bridges by phone id, so that removing a phone or pausing cuts them.
class TunnelRegistry {
public:
    void add(const std::string& phone_id, std::shared_ptr<TaskHandle> task);
    // Cuts one phone's tasks, or every phone's with none.
    void abort(std::optional<std::string_view> phone_id);
    std::size_t live_count(std::string_view phone_id) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::vector<std::shared_ptr<TaskHandle>>, std::less<>> tasks_;
};

}  // namespace corvane::gate
