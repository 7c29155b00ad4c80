// StoreClock: where the sessions and sign-in throttling stores take the time.
//
// By default (an empty clock) every statement reads the database server's
// clock: one clock for every instance behind a balancer, whatever the
// instances' own clocks say. A clock given at construction replaces it, so
// that tests move time step by step instead of waiting. Either way the time
// travels to the statements as a parameter in PostgreSQL's timestamptz text
// form ("now" for the server's own clock, read at the statement's start).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace veldrin::auth {

using StoreClock = std::function<std::chrono::system_clock::time_point()>;

// "now" for an empty clock, else its time as "2024-05-01 12:34:56.000123+00".
std::string ClockParam(const StoreClock& clock);

// A duration as an interval parameter: "43200 seconds".
std::string IntervalParam(std::chrono::seconds d);

}  // namespace veldrin::auth
