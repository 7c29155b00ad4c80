// Direct: the client's own HTTP/1.1 transport for plain http:// requests
// sent without a proxy (an answer service on the same host or network, the
// usual case). It runs on the caller's event loop, with no thread hop, and a
// request waiting for its reply holds its socket, its parser state and what
// has arrived: a few hundred bytes where a libcurl transfer holds about 10
// KB. So thousands of slow replies can be awaited at once. Everything else
// (https, a proxy, credentials in the URL) goes through the libcurl engine,
// and both keep the promises of client.hpp.
//
// Connections are kept per event loop and authority once a reply is read
// whole with keep-alive, at most kMaxIdle of them; one idle past two minutes
// is closed when it next comes up. A kept connection is checked before use
// (the server closed it, or sent something unasked: it is dropped); a
// request whose write fails before its first byte left goes once more on a
// fresh connection, and never one that was written. Internal to the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lib/core/context.hpp"
#include "lib/httpclient/engine.hpp"

namespace veldrin::httpclient {

class Direct;

std::shared_ptr<Direct> NewDirect();

// Whether `hop` goes through Direct: an http:// URL without user info, no
// proxy.
bool DirectCanSend(const Hop& hop);

// Sends one request; completes when it has ended one way or another, as the
// engine's Perform does.
boost::asio::awaitable<Outcome> Perform(Direct& direct, core::ContextPtr ctx, const Hop& hop);

// Ends every request in flight (closed) and closes the kept connections; no
// request is sent afterwards.
void Stop(Direct& direct);

}  // namespace veldrin::httpclient
