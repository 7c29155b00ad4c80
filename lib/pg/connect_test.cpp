/*
 * Feeds FormatConnectFailure text laid out as libpq writes it and compares the whole string
 * returned, so a change in spacing, stage name or order of attempts fails a case. The function
 * works on text alone, which lets the cases run with no server.
 */
#include "lib/pg/connect.hpp"

#include <gtest/gtest.h>

namespace veldrin::pg {
namespace {

TEST(FormatConnectFailure, Attempts) {
  struct Case {
    // An attempt is recognised only at the start of a line, so the newline between two attempts
    // matters.
    const char* libpq;
    const char* want;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server "
       "running on "
       "that host and accepting TCP/IP connections?\n",
       "failed to connect to `user=u database=d`: 127.0.0.1:1 (127.0.0.1): dial error: Connection "
       "refused"},
      {"connection to server at \"localhost\" (::1), port 1 failed: Connection refused\n\tIs the "
       "server...\n"
       "connection to server at \"localhost\" (127.0.0.1), port 1 failed: Connection refused\n\tIs "
       "the...\n",
       "failed to connect to `user=u database=d`:\n\t[::1]:1 (localhost): dial error: Connection "
       "refused\n\t"
       "127.0.0.1:1 (localhost): dial error: Connection refused"},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password "
       "authentication "
       "failed for user \"bob\"\nLOCATION:  auth_failed, auth.c:326\n",
       "failed to connect to `user=u database=d`: 127.0.0.1:5432 (127.0.0.1): server error: FATAL: "
       "password "
       "authentication failed for user \"bob\" (SQLSTATE 28P01)"},
      {"connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or directory\n",
       "failed to connect to `user=u database=d`: /tmp/.s.PGSQL.5432 (/tmp): dial error: No such "
       "file or "
       "directory"},
      {"could not translate host name \"nohost.invalid\" to address: Name or service not known\n",
       "failed to connect to `user=u database=d`: hostname resolving error: could not translate "
       "host name "
       "\"nohost.invalid\" to address: Name or service not known"},
      {"connection to server at \"127.0.0.1\", port 5432 failed: fe_sendauth: no password "
       "supplied\n",
       "failed to connect to `user=u database=d`: 127.0.0.1:5432 (127.0.0.1): failed SASL auth: "
       "fe_sendauth: "
       "no password supplied"},
      {"connection to server at \"h\" (10.0.0.1), port 5432 failed: server does not support SSL, "
       "but SSL was "
       "required\n",
       "failed to connect to `user=u database=d`: 10.0.0.1:5432 (h): tls error: server does not "
       "support SSL, "
       "but SSL was required"},
  };
  // The cases have no names, so a mismatch prints its input; EXPECT_EQ then goes on to the next.
  for (auto& c : cases) EXPECT_EQ(FormatConnectFailure("u", "d", c.libpq), c.want) << c.libpq;
}

}  // namespace
}  // namespace veldrin::pg
