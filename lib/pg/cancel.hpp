// CancelOnServer: asks the server to cancel what a connection runs, without
// blocking the caller.
//
// The cancel object is taken from the connection at the call, so the caller
// may close the connection right after. The request itself goes out on one
// worker thread for the whole process, started with the first request and
// never stopped; at most 256 requests wait for it, and more are dropped (the
// connection being closed, the server still ends the statement once it
// notices the client is gone). A failed request is not reported.
#pragma once

struct pg_conn;

namespace veldrin::pg::detail {

void CancelOnServer(pg_conn* pg);

}  // namespace veldrin::pg::detail
