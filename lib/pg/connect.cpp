#include "lib/pg/connect.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "lib/pg/result.hpp"

namespace veldrin::pg {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string_view firstLine(std::string_view s) {
  s = trim(s);
  size_t nl = s.find('\n');
  return trim(nl == std::string_view::npos ? s : s.substr(0, nl));
}

// Reads `"text"` at the start of s; advances s past it.
std::string quoted(std::string_view& s) {
  if (s.empty() || s[0] != '"') return "";
  size_t end = s.find('"', 1);
  if (end == std::string_view::npos) return "";
  std::string v(s.substr(1, end - 1));
  s.remove_prefix(end + 1);
  return v;
}

// The stage and error of one attempt, from libpq's text after "failed: ".
std::string classify(std::string_view body) {
  body = trim(body);
  for (std::string_view sev : {"FATAL:", "ERROR:", "PANIC:"}) {
    if (!startsWith(body, sev)) continue;
    // Verbose form: "FATAL:  28P01: message\nLOCATION: ...".
    std::string_view rest = trim(body.substr(sev.size()));
    std::string code;
    if (rest.size() > 6 && rest[5] == ':') {
      code = std::string(rest.substr(0, 5));
      rest = trim(rest.substr(6));
    }
    std::string_view msg = firstLine(rest);
    return "server error: " + FormatServerError(sev.substr(0, sev.size() - 1), msg, code);
  }
  std::string line(firstLine(body));
  auto has = [&](std::string_view w) { return line.find(w) != std::string::npos; };
  if (has("SSL") || has("certificate")) return "tls error: " + line;
  if (has("server closed the connection unexpectedly") || has("unexpected message from server")) {
    return "failed to receive message: " + line;
  }
  if (has("GSSAPI") || has("GSS ")) return "failed GSS auth: " + line;
  if (has("SCRAM") || has("fe_sendauth") || has("SASL") || has("channel binding")) {
    return "failed SASL auth: " + line;
  }
  if (has("read-only") || has("hot standby")) return "ValidateConnect failed: " + line;
  if (has("expected authentication request") || has("received invalid response")) {
    return "received unexpected message: " + line;
  }
  return "dial error: " + line;
}

}  // namespace

std::string FormatConnectFailure(const std::string& user, const std::string& database,
                                 std::string_view msg) {
  // Split libpq's text into attempts: each begins with "connection to server "
  // or "could not translate host name".
  std::vector<std::string> attempts;
  std::vector<size_t> starts;
  for (size_t i = 0; i < msg.size();) {
    if (startsWith(msg.substr(i), "connection to server ") ||
        startsWith(msg.substr(i), "could not translate host name")) {
      starts.push_back(i);
    }
    size_t nl = msg.find('\n', i);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : msg.size();
    std::string_view seg = msg.substr(starts[k], end - starts[k]);
    if (startsWith(seg, "could not translate host name")) {
      attempts.push_back("hostname resolving error: " + std::string(firstLine(seg)));
      continue;
    }
    size_t failed = seg.find(" failed: ");
    if (failed == std::string_view::npos) {
      attempts.push_back(std::string(firstLine(seg)));
      continue;
    }
    std::string_view head = seg.substr(0, failed);
    std::string_view body = seg.substr(failed + 9);
    std::string address, host;
    if (startsWith(head, "connection to server on socket ")) {
      head.remove_prefix(31);
      address = quoted(head);
      size_t slash = address.rfind('/');
      host = slash == std::string::npos ? address : address.substr(0, slash);
    } else {
      head.remove_prefix(24);  // "connection to server at "
      host = quoted(head);
      std::string addr = host;
      if (startsWith(head, " (")) {
        size_t close = head.find(')');
        addr = std::string(head.substr(2, close - 2));
        head.remove_prefix(close + 1);
      }
      std::string port;
      if (startsWith(head, ", port ")) port = std::string(head.substr(7));
      address = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + port;
    }
    attempts.push_back(address + " (" + host + "): " + classify(body));
  }
  if (attempts.empty()) attempts.push_back(std::string(firstLine(msg)));
  std::string out = "failed to connect to `user=" + user + " database=" + database + "`:";
  if (attempts.size() == 1) return out + " " + attempts[0];
  for (auto& a : attempts) out += "\n\t" + a;
  return out;
}

namespace {

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t c = s.find(',', i);
    out.push_back(s.substr(i, c == std::string::npos ? std::string::npos : c - i));
    if (c == std::string::npos) return out;
    i = c + 1;
  }
}

std::string joinList(const std::vector<std::string>& v, size_t from) {
  std::string out;
  for (size_t i = from; i < v.size(); i++) out += (i > from ? "," : "") + v[i];
  return out;
}

// The SQLSTATE of a server's refusal in libpq's verbose text
// ("FATAL:  28P01: ..."), or empty.
std::string refusalCode(std::string_view msg) {
  size_t at = msg.rfind("FATAL:  ");
  if (at == std::string_view::npos) return "";
  std::string_view rest = msg.substr(at + 8);
  if (rest.size() < 6 || rest[5] != ':') return "";
  return std::string(rest.substr(0, 5));
}

// After an attempt on which libpq gave up, the settings that try the hosts
// after the one it was on, or nothing when none is left or the failure ends
// the search. libpq goes on to the next host by itself after a network
// failure, but not after a server's refusal other than "cannot connect now",
// nor can it be told that an attempt took too long: a pooler whose server is
// gone refuses every login, and a host that is down may never answer. Only a
// wrong password (28P01), a missing database (3D000) or a missing right to
// connect (42501), the same on every host, end the search.
std::optional<std::vector<std::pair<std::string, std::string>>> remainingHosts(
    PGconn* conn, const std::vector<std::pair<std::string, std::string>>& params,
    std::string_view msg) {
  std::string code = refusalCode(msg);
  if (code == "28P01" || code == "3D000" || code == "42501") return std::nullopt;
  std::string host, hostaddr, port;
  PQconninfoOption* opts = PQconninfo(conn);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    std::string_view k = o->keyword;
    std::string v = o->val ? o->val : "";
    if (k == "host") host = v;
    if (k == "hostaddr") hostaddr = v;
    if (k == "port") port = v;
  }
  PQconninfoFree(opts);
  std::vector<std::string> hosts = splitList(host), addrs = splitList(hostaddr),
                           ports = splitList(port);
  size_t n = std::max(hosts.size(), addrs.size());
  if (n < 2) return std::nullopt;
  // The host libpq was on: the first whose name (or address) and port match.
  const std::string cur = PQhost(conn) ? PQhost(conn) : "";
  const std::string curPort = PQport(conn) ? PQport(conn) : "";
  size_t at = n;
  for (size_t i = 0; i < n && at == n; i++) {
    bool name = (i < hosts.size() && hosts[i] == cur) || (i < addrs.size() && addrs[i] == cur);
    bool samePort = ports.size() < 2 || (i < ports.size() && ports[i] == curPort);
    if (name && samePort) at = i;
  }
  if (at + 1 >= n) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> next;
  for (auto& kv : params)
    if (kv.first != "host" && kv.first != "hostaddr" && kv.first != "port") next.push_back(kv);
  if (!host.empty()) next.emplace_back("host", joinList(hosts, at + 1));
  if (!hostaddr.empty()) next.emplace_back("hostaddr", joinList(addrs, at + 1));
  if (!port.empty()) next.emplace_back("port", ports.size() < 2 ? port : joinList(ports, at + 1));
  return next;
}

// What one libpq connection attempt over a list of hosts came to.
struct Attempt {
  PGconn* conn = nullptr;  // open, on success
  bool aborted = false;
  std::string error;  // libpq's text of the failed attempts
  std::optional<std::vector<std::pair<std::string, std::string>>> rest;  // hosts still to try
};

Attempt attempt(const std::vector<std::pair<std::string, std::string>>& params,
                std::chrono::milliseconds timeout, int abort_fd) {
  std::vector<const char*> keys, vals;
  for (auto& [k, v] : params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  Attempt out;
  PGconn* conn = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (conn == nullptr) {
    out.error = "out of memory\n";
    return out;
  }
  // Verbose errors carry the SQLSTATE of a server's refusal.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  auto fail = [&](const std::string& extra) {
    out.error = PQerrorMessage(conn) + extra;
    out.rest = remainingHosts(conn, params, out.error);
    PQfinish(conn);
    return std::move(out);
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail("");

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return fail("");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The attempt under way ran out of time: name it like libpq names attempts.
      std::string host = PQhost(conn) ? PQhost(conn) : "";
      std::string addr = PQhostaddr(conn) ? PQhostaddr(conn) : host;
      std::string port = PQport(conn) ? PQport(conn) : "";
      std::string line = "connection to server at \"" + host + "\"" +
                         (addr != host ? " (" + addr + ")" : "") + ", port " + port + " failed: ";
      ConnStatusType cs = PQstatus(conn);
      line += cs == CONNECTION_STARTED
                  ? "timeout expired\n"
                  : "server closed the connection unexpectedly (timeout expired)\n";
      return fail(line);
    }
    pollfd fds[2] = {
        {PQsocket(conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
        {abort_fd, POLLIN, 0}};
    int n = ::poll(fds, abort_fd >= 0 ? 2 : 1,
                   static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR) return fail("poll failed\n");
    if (abort_fd >= 0 && (fds[1].revents & POLLIN)) {
      PQfinish(conn);
      out.aborted = true;
      return out;
    }
    if (n <= 0) continue;
    st = PQconnectPoll(conn);
  }
  out.conn = conn;
  return out;
}

}  // namespace

core::Result<pg_conn*> OpenConnection(const Config& cfg, int abort_fd) {
  // Each host is given cfg.connect_timeout, as libpq gives it; after a
  // failure that libpq ends the search on, the hosts after it are tried anew.
  std::vector<std::pair<std::string, std::string>> params = cfg.conn_params;
  std::string errors;
  for (;;) {
    Attempt a = attempt(params, cfg.connect_timeout, abort_fd);
    if (a.aborted) return ErrClosedPool;
    if (a.conn != nullptr) {
      PGconn* conn = a.conn;
      PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
      PQsetNoticeReceiver(
          conn, [](void*, const PGresult*) {}, nullptr);
      if (PQsetnonblocking(conn, 1) != 0) {
        std::string msg = errors + PQerrorMessage(conn);
        PQfinish(conn);
        return core::Error::New(FormatConnectFailure(cfg.user, cfg.database, msg));
      }
      return conn;
    }
    errors += a.error;
    if (!a.rest) return core::Error::New(FormatConnectFailure(cfg.user, cfg.database, errors));
    params = std::move(*a.rest);
  }
}

}  // namespace veldrin::pg
