#include "lib/httpclient/native.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/core/asio_context.hpp"
#include "lib/core/text.hpp"
#include "lib/httpclient/reply.hpp"
#include "lib/httpclient/url.hpp"

namespace veldrin::httpclient {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kMaxIdleAge = std::chrono::seconds(118);  // as libcurl's CURLOPT_MAXAGE_CONN
constexpr size_t kMaxIdle = 256;                         // the same bound as the libcurl engine's
constexpr size_t kReadChunk = 16384;

// The parts of an http:// URL in libcurl's normal form that a request needs.
struct Target {
  std::string_view authority;  // host[:port], as the Host field shows it
  std::string_view path;       // path and query; "/" goes before one that is empty or a query
};

std::optional<Target> splitURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !core::EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  Target t;
  t.authority = rest.substr(0, end);
  if (t.authority.empty() || t.authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::string_view path =
      end == std::string_view::npos ? std::string_view() : rest.substr(end);
  t.path = path.substr(0, path.find('#'));  // "", "/..." or "?..."
  return t;
}

// The Host field as libcurl writes it: without the port when it is 80.
std::string_view hostField(std::string_view authority) {
  if (authority.size() > 3 && authority.substr(authority.size() - 3) == ":80") {
    return authority.substr(0, authority.size() - 3);
  }
  return authority;
}

bool fieldNamed(std::string_view line, std::string_view name) {
  return line.size() > name.size() && core::EqualFold(line.substr(0, name.size()), name) &&
         (line[name.size()] == ':' || line[name.size()] == ';');
}

// The request head: the request line, Host and User-Agent unless the
// caller's lines give them, then the caller's lines as libcurl reads them
// ("Name:" sends nothing, "Name;" sends the field empty), then the length of
// the body.
std::string requestHead(const Hop& hop, const Target& t, const std::string& user_agent,
                        bool with_body) {
  bool host = false, agent = false;
  for (const std::string& l : hop.lines) {
    host = host || fieldNamed(l, "Host");
    agent = agent || fieldNamed(l, "User-Agent");
  }
  std::string head;
  head.reserve(128 + hop.url.size());
  head += hop.method;
  head += ' ';
  if (t.path.empty() || t.path.front() != '/') head += '/';
  head += t.path;
  head += " HTTP/1.1\r\n";
  if (!host) {
    head += "Host: ";
    head += hostField(t.authority);
    head += "\r\n";
  }
  if (!agent) {
    head += "User-Agent: ";
    head += user_agent;
    head += "\r\n";
  }
  for (const std::string& l : hop.lines) {
    std::string_view line = l;
    if (line.empty()) continue;
    if (line.back() == ':') continue;  // "Name:": a default not to send
    if (line.back() == ';' && line.find(':') == std::string_view::npos) {
      head += line.substr(0, line.size() - 1);
      head += ":\r\n";
      continue;
    }
    head += line;
    head += "\r\n";
  }
  if (with_body) {
    head += "Content-Length: ";
    head += std::to_string(hop.body->size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Reads what the socket holds now, without waiting: the bytes read, 0 at the
// end of the stream, -1 when nothing is there yet, -2 on an error (the next
// read through Asio reports the end or the error).
[[gnu::noinline]] ssize_t readNow(Socket& s, char* buf, size_t cap) {
  boost::system::error_code ec;
  const size_t n = s.read_some(asio::buffer(buf, cap), ec);
  if (!ec) return static_cast<ssize_t>(n);
  if (ec == asio::error::eof) return 0;
  if (ec == asio::error::would_block || ec == asio::error::try_again) return -1;
  return -2;
}

// A kept connection is fit for a request when the server has said nothing
// on it since: no end of stream, no stray bytes, no error.
[[gnu::noinline]] bool quietSocket(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The thread's scratch for the bytes read off a socket: a request waiting
// for its reply holds no read buffer of its own. Out of line: a coroutine
// resumes on any thread of its loop, and the address of a thread-local must
// not be computed before a suspension and used after it.
[[gnu::noinline]] std::vector<char>& scratchBuffer() {
  thread_local std::vector<char> scratch;
  if (scratch.size() < kReadChunk) scratch.resize(kReadChunk);
  return scratch;
}

}  // namespace

class Direct {
 public:
  explicit Direct(std::string agent) : user_agent(std::move(agent)) {}

  // An idle connection: its descriptor alone, so that any event loop can take
  // it up (an asio socket belongs to the loop it was made on, which may be
  // gone by the time the connection is wanted again).
  struct Kept {
    int fd = -1;
    bool v6 = false;
    Clock::time_point since;
  };

  // A kept connection to `authority`, checked; fd -1 when none.
  Kept take(const std::string& authority) {
    std::vector<int> stale;  // closed outside the lock
    Kept found;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(authority);
      if (it == idle.end()) return found;
      auto& list = it->second;
      const Clock::time_point now = Clock::now();
      while (!list.empty() && found.fd < 0) {
        Kept k = list.back();
        list.pop_back();
        idle_count--;
        if (now - k.since < kMaxIdleAge && quietSocket(k.fd)) {
          found = k;
        } else {
          stale.push_back(k.fd);
        }
      }
      if (list.empty()) idle.erase(it);
    }
    for (int fd : stale) ::close(fd);
    return found;
  }

  // Keeps the connection of `sock` for a later request, or closes it when
  // the client stopped or kMaxIdle are kept.
  void give(const std::string& authority, Socket& sock) {
    boost::system::error_code ec;
    const bool v6 = sock.local_endpoint(ec).address().is_v6();
    {
      std::lock_guard lk(mu);
      if (!ec && !stopped && idle_count < kMaxIdle) {
        try {
          // Room first (it may throw), then the descriptor out of the socket.
          auto& list = idle[authority];
          list.push_back({-1, v6, Clock::now()});
          list.back().fd = sock.release(ec);
          if (ec) {
            list.pop_back();  // the socket still owns it, and closes it
          } else {
            idle_count++;
          }
          return;
        } catch (...) {
        }
      }
    }
    sock.close(ec);
  }

  // Registers a call in flight, so that Stop can end it; false once stopped.
  bool enter(const core::ContextPtr& call, std::list<core::ContextPtr>::iterator& at) {
    std::lock_guard lk(mu);
    if (stopped) return false;
    at = live.insert(live.end(), call);
    return true;
  }
  void leave(std::list<core::ContextPtr>::iterator at) {
    std::lock_guard lk(mu);
    live.erase(at);
  }

  void stop() {
    std::list<core::ContextPtr> ending;
    std::map<std::string, std::vector<Kept>> closing;
    {
      std::lock_guard lk(mu);
      stopped = true;
      ending = live;
      closing.swap(idle);
      idle_count = 0;
    }
    for (auto& call : ending) call->End(ErrClosed);
    for (auto& [authority, list] : closing) {
      for (const Kept& k : list) ::close(k.fd);
    }
  }
  ~Direct() { stop(); }

  const std::string user_agent;

 private:
  std::mutex mu;
  bool stopped = false;                           // under mu
  std::map<std::string, std::vector<Kept>> idle;  // under mu, by authority
  size_t idle_count = 0;                          // under mu
  std::list<core::ContextPtr> live;               // under mu
};

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(UserAgent()); }

bool DirectCanSend(const Hop& hop) { return hop.proxy.empty() && splitURL(hop.url).has_value(); }

void Stop(Direct& direct) { direct.stop(); }

namespace {

// Connects to the authority's host and port, trying each address in turn.
asio::awaitable<std::unique_ptr<Socket>> connectTo(const std::string& url,
                                                   asio::cancellation_slot slot,
                                                   std::string& failure) {
  auto ex = co_await asio::this_coro::executor;
  auto u = ParseURL(url);  // the host and port as the rest of the client reads them
  if (!u.Ok()) {
    failure = u.error().Message();
    co_return nullptr;
  }
  const std::string& host = u->host;
  const std::string port = std::to_string(u->port);
  auto sock = std::make_unique<Socket>(ex);
  boost::system::error_code cec;
  boost::system::error_code bad;
  const asio::ip::address literal = asio::ip::make_address(host, bad);
  if (!bad) {
    // An address in the URL: no name to look up.
    std::tie(cec) = co_await sock->async_connect(
        asio::ip::tcp::endpoint(literal, static_cast<unsigned short>(u->port)),
        asio::bind_cancellation_slot(slot, kAwait));
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(host, port, asio::bind_cancellation_slot(slot, kAwait));
    if (rec) {
      failure = "could not resolve host " + host + ": " + rec.message();
      co_return nullptr;
    }
    std::tie(cec, std::ignore) =
        co_await asio::async_connect(*sock, endpoints, asio::bind_cancellation_slot(slot, kAwait));
  }
  if (cec) {
    failure = "failed to connect to " + host + " port " + port + ": " + cec.message();
    co_return nullptr;
  }
  boost::system::error_code ignored;
  sock->set_option(asio::ip::tcp::no_delay(true), ignored);
  sock->set_option(asio::socket_base::keep_alive(true), ignored);
  sock->non_blocking(true, ignored);
  co_return sock;
}

}  // namespace

namespace {

// Sends the request on a kept connection, or on a fresh one; a kept one that
// fails before the first byte of the request left is replaced once. Returns
// the connection, or null with the reason in `failure` (or none, when the
// call ended). Apart from Perform, so that its frame is gone while the reply
// is awaited.
asio::awaitable<std::unique_ptr<Socket>> sendRequest(Direct& direct, const Hop& hop,
                                                     const Target& t, const core::ContextPtr& call,
                                                     asio::cancellation_slot slot,
                                                     std::string& failure) {
  auto ex = co_await asio::this_coro::executor;
  const bool with_body = hop.body && hop.method != "HEAD";
  const std::string authority(t.authority);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (call->Err()) co_return nullptr;
    std::unique_ptr<Socket> sock;
    if (attempt == 0) {
      if (Direct::Kept k = direct.take(authority); k.fd >= 0) {
        sock = std::make_unique<Socket>(ex);
        boost::system::error_code ec;
        sock->assign(k.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), k.fd, ec);
        if (ec) {
          ::close(k.fd);
          sock.reset();
        } else {
          sock->non_blocking(true, ec);
        }
      }
    }
    const bool reused = sock != nullptr;
    if (!sock) {
      auto [connect_ctx, stop_connect] = core::Context::WithTimeout(call, kConnectTimeout);
      core::ContextCancellation connect_cancel(connect_ctx, ex);
      sock = co_await connectTo(hop.url, connect_cancel.slot(), failure);
      if (!sock) {
        if (!call->Err() && connect_ctx->Err()) {
          failure = "connection to " + authority + " timed out after 30 s";
        }
        co_return nullptr;
      }
    }
    std::string head = requestHead(hop, t, direct.user_agent, with_body);
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head), with_body ? asio::buffer(*hop.body) : asio::const_buffer()};
    auto [wec, written] =
        co_await asio::async_write(*sock, bufs, asio::bind_cancellation_slot(slot, kAwait));
    if (!wec) co_return sock;
    if (call->Err()) co_return nullptr;
    if (!reused || written > 0) {
      failure = "sending the request: " + wec.message();
      co_return nullptr;
    }
  }
  co_return nullptr;
}

}  // namespace

asio::awaitable<Outcome> Perform(Direct& direct, core::ContextPtr ctx, const Hop& hop) {
  Outcome out;
  const Target t = *splitURL(hop.url);
  auto [call, end_call] = core::Context::WithCancel(ctx);
  std::list<core::ContextPtr>::iterator registered;
  if (!direct.enter(call, registered)) {
    out.closed = true;
    co_return out;
  }
  struct Leave {
    Direct& d;
    std::list<core::ContextPtr>::iterator at;
    ~Leave() { d.leave(at); }
  } leave{direct, registered};
  // Why the call ended early: its context, or the client stopping.
  auto endedBy = [&] {
    if (core::Error why = ctx->Err()) {
      out.ended = why;
    } else {
      out.closed = true;
    }
  };

  auto ex = co_await asio::this_coro::executor;
  core::ContextCancellation cancel(call, ex);

  std::unique_ptr<Socket> sock =
      co_await sendRequest(direct, hop, t, call, cancel.slot(), out.failure);
  if (!sock) {
    if (call->Err()) {
      out.failure.clear();
      endedBy();
    }
    co_return out;
  }

  // The reply: read as it comes, into the thread's scratch, and parsed at
  // once; only the bytes the reader has not taken yet are held between reads.
  ReplyReader reply(out, hop.method == "HEAD");
  for (;;) {
    // One byte is read through Asio, which tries the socket before it
    // waits (a bare wait for readability can miss a reply that comes while
    // another thread of the loop polls); the rest of what is there follows
    // without waiting. So a waiting call holds one byte of buffer.
    char first = 0;
    auto [rec, got] = co_await sock->async_read_some(
        asio::buffer(&first, 1), asio::bind_cancellation_slot(cancel.slot(), kAwait));
    if (call->Err()) {
      endedBy();
      co_return out;
    }
    if (rec && rec != asio::error::eof) {
      out.failure = "reading the reply: " + rec.message();
      co_return out;
    }
    ReplyReader::Step step;
    if (got == 0) {
      step = reply.End();
    } else {
      std::vector<char>& scratch = scratchBuffer();
      scratch[0] = first;
      const ssize_t more = readNow(*sock, scratch.data() + 1, scratch.size() - 1);
      step = reply.Feed(
          std::string_view(scratch.data(), 1 + static_cast<size_t>(std::max<ssize_t>(more, 0))));
    }
    if (step == ReplyReader::Step::More) continue;
    if (step == ReplyReader::Step::Done && reply.Reusable()) {
      direct.give(std::string(t.authority), *sock);
    }
    co_return out;
  }
}

}  // namespace veldrin::httpclient
