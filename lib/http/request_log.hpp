// logging: the request log. Wraps the router; after each request's handler
// returns it writes "METHOD PATH[?QUERY] ELAPSED", with the path decoded and
// the query as received, each of the three written through log::Escape
// (controls, backslashes and malformed UTF-8 as escapes; ordinary text, UTF-8
// included, as it is). It changes neither the request nor the reply.
#pragma once

#include "lib/http/handler.hpp"

namespace veldrin::http {

Handler logging(Handler next);

// The log line's message for a request that took `elapsed`.
std::string RequestLogLine(const Request& r, std::chrono::nanoseconds elapsed);

}  // namespace veldrin::http
