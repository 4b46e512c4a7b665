// Keeps a failure that repeats to one line of a log. A save to a full disk, a poll of a
// gate that is down or a click that keeps failing would otherwise write the same line at
// every attempt into a log that nothing rotates: the first failure of a source is written,
// its repeats are not, and a success lets the next failure be written again.
#pragma once

#include "error.hpp"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace corvane {

class Outages {
public:
    // Whether this failure of `source` begins an outage, which is then under way: true for
    // the first failure since the start or since the source last worked.
    bool begins(std::string_view source);

    // `source` worked: its outage, if any, is over.
    void ends(std::string_view source);

    // An attempt's outcome: a failure that begins an outage is written with report_failure,
    // `source` leading the line; a success ends the outage.
    void note(std::string_view source, const Error* failure);
    void note(std::string_view source, const Status& outcome) { note(source, outcome ? nullptr : &outcome.error()); }

private:
    std::mutex lock_;
    // Only the sources under way: a fixed set of places in the program, so it stays small.
    std::set<std::string, std::less<>> under_way_;
};

}  // namespace corvane
