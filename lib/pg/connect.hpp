// Opening one server connection, meant to run on a thread of its own: libpq
// resolves host names and reads the password and service files synchronously.
//
// OpenConnection tries the hosts and addresses in order, on to the next after
// any failure (a server's refusal and a host that does not answer within
// cfg.connect_timeout included, which libpq alone would end on) except a
// wrong password (28P01), a missing database (3D000) or a missing right to
// connect (42501); with target_session_attrs it skips the hosts that do not
// match, as libpq does. It gives up at once with ErrClosedPool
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
