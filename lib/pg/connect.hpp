// Opening one server connection, meant to run on a thread of its own: libpq
// resolves host names and reads the password and service files synchronously.
//
// OpenConnection tries the hosts and addresses as libpq does (in order, on to
// the next after a failure, stopping after an authentication failure), bounds
// the whole by cfg.connect_timeout, and gives up at once with ErrClosedPool
// when `abort_fd` becomes readable. Failures read
// "failed to connect to `user=U database=D`: ATTEMPT" (several attempts on
// lines of their own, each begun with a tab), each attempt
// "ADDRESS (HOST): STAGE: ERROR". The connection returned is in non-blocking
// mode with notices dropped.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/pg/config.hpp"

struct pg_conn;

namespace veldrin::pg {

core::Result<pg_conn*> OpenConnection(const Config& cfg, int abort_fd);

// Turns libpq's accumulated connection error text into the attempt list above
// (exposed for tests).
std::string FormatConnectFailure(const std::string& user, const std::string& database,
                                 std::string_view libpq_message);

}  // namespace veldrin::pg
