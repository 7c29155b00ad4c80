// Masking: in the URL form the password of the user part becomes "xxxxx";
// besides (and for the keyword/value form or a URL that cannot be read) every
// `password=` value, quoted or not, becomes "password=xxxxx" and every stretch
// from a colon to the next at sign, with neither between them, ":xxxxxx@".
#include "lib/pg/config.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "lib/core/duration.hpp"
#include "lib/core/percent.hpp"

namespace veldrin::pg {
namespace {

using core::Error;

// `substr` clamps the length, so a text shorter than the prefix compares unequal and is not read
// past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isUrl(std::string_view s) {
  // ParseConfig and MaskPassword both choose their path by this test, so a scheme added here
  // changes parsing and masking together.
  return startsWith(s, "postgres://") || startsWith(s, "postgresql://");
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimRight(std::string s) {
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  return s;
}

// The keys libpq knows, asked once from libpq itself.
const std::set<std::string>& libpqKeys() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read afterwards. PQconndefaults returns null when memory runs out; the loop then adds
  // nothing and PQconninfoFree accepts the null.
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    PQconninfoOption* opts = PQconndefaults();
    for (PQconninfoOption* o = opts; o && o->keyword; ++o) k.insert(o->keyword);
    PQconninfoFree(opts);
    return k;
  }();
  return keys;
}

// Keys that ParseConfig takes for itself and keeps away from libpq. A new key needs an entry here
// and a `get` call in ParseConfig: without the entry it would be sent to the server as a run-time
// parameter, without the call it would be ignored silently.
const char* const kPoolKeys[] = {
    "pool_max_conns",           "pool_min_conns",
    "pool_max_conn_lifetime",   "pool_max_conn_idle_time",
    "pool_health_check_period", "pool_max_conn_lifetime_jitter",
    "statement_cache_capacity", "description_cache_capacity",
    "default_query_exec_mode",
};

bool isPoolKey(std::string_view k) {
  for (const char* p : kPoolKeys)
    if (k == p) return true;
  return false;
}

// Keyword/value pairs by libpq's rules: key, optional blanks, "=", optional
// blanks, then a bare value (backslash escapes the next character) or a value
// in single quotes (backslash escapes inside too).
core::Result<std::vector<std::pair<std::string, std::string>>> parseKeywordValue(
    std::string_view s) {
  // Pairs stay in the order given, repeats included, because ParseConfig relies on the last value
  // of a key winning.
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && isSpace(s[i])) i++;
    if (i >= s.size()) break;
    std::string key;
    while (i < s.size() && !isSpace(s[i]) && s[i] != '=') key.push_back(s[i++]);
    while (i < s.size() && isSpace(s[i])) i++;
    // A key must be followed by "=", so `host` alone, or `host localhost`, ends here.
    if (i >= s.size() || s[i] != '=') {
      return Error::New("missing \"=\" after \"" + key + "\" in connection info string");
    }
    i++;
    while (i < s.size() && isSpace(s[i])) i++;
    // Blanks after "=" were skipped, so a value left out takes the next word: `user= dbname=x`
    // yields user `dbname=x` and no dbname. At the end of the string the value is empty.
    std::string val;
    if (i < s.size() && s[i] == '\'') {
      i++;
      bool closed = false;
      while (i < s.size()) {
        // The backslash is dropped and the next character taken literally, so `'it\'s'` reads as
        // `it's` and the inner quote does not close the value.
        if (s[i] == '\\' && i + 1 < s.size()) {
          val.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          i++;
          closed = true;
          break;
        } else {
          val.push_back(s[i++]);
        }
      }
      if (!closed) return Error::New("unterminated quoted string in connection info string");
    } else {
      // Quotes have a meaning only as a value's first character; here `b'c` is read as it stands,
      // up to the next blank.
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          val.push_back(s[i + 1]);
          i += 2;
        } else {
          val.push_back(s[i++]);
        }
      }
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

// Builds the errors that quote the connection string, masking it first so that the password does
// not travel into a log. `reason` is appended unmasked, so text that may repeat the string belongs
// in `cause`.
Error parseError(const std::string& dsn, const std::string& reason, const std::string& cause = "") {
  std::string msg = "cannot parse `" + MaskPassword(dsn) + "`: " + reason;
  // libpq may quote the string back (a URL it cannot read): mask that too.
  if (!cause.empty()) msg += " (" + MaskPassword(cause) + ")";
  return Error::New(std::move(msg));
}

// Reads a count: a decimal integer within the signed 32-bit range.
core::Result<int32_t> parseCount(const std::string& v) {
  std::string_view s = v;
  // `from_chars` accepts a leading minus but no plus, so one plus is removed first: `+5` gives 5.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be consumed, so `12x` is invalid. An overflowing number such as
  // 99999999999 still moves `p` to the end, passes this test and gets the range error below.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size() ||
      (s[0] == '-' && s.size() == 1)) {
    return Error::New("invalid integer \"" + v + "\"");
  }
  if (ec == std::errc::result_out_of_range) return Error::New("integer \"" + v + "\" out of range");
  return n;
}

// Merged settings as libpq would use them: connect once with a channel_binding
// value that libpq refuses right after merging (before any network activity),
// then read the merged options back.
struct Merged {
  // An empty string stands for a setting that no source gave.
  std::string host, hostaddr, port, user, dbname, sslmode, connect_timeout, target_session_attrs;
};

core::Result<Merged> mergeWithLibpq(
    const std::vector<std::pair<std::string, std::string>>& params) {
  // The arrays borrow the strings of `params`, which must stay unchanged until
  // PQconnectStartParams returns.
  std::vector<const char*> keys, vals;
  for (auto& [k, v] : params) {
    // The caller's own channel_binding is left out of this trial only; `params` still carries it
    // into the final configuration.
    if (k == "channel_binding") continue;
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back("channel_binding");
  vals.push_back("-");
  // libpq reads both arrays up to a null keyword, so the terminator is required.
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (conn == nullptr) return Error::New("out of memory");
  std::string err = trimRight(PQerrorMessage(conn));
  // The expected refusal names channel_binding. An error that does not name it means libpq stopped
  // on something else, so it is returned as the caller's error. The connection object needs
  // PQfinish on either path, failed or not.
  if (err.find("channel_binding") == std::string::npos) {
    PQfinish(conn);
    return Error::New(err);
  }
  Merged m;
  PQconninfoOption* opts = PQconninfo(conn);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    std::string k = o->keyword;
    // libpq gives a null value for an option that is not set, which a std::string cannot be built
    // from.
    std::string v = o->val ? o->val : "";
    if (k == "host")
      m.host = v;
    else if (k == "hostaddr")
      m.hostaddr = v;
    else if (k == "port")
      m.port = v;
    else if (k == "user")
      m.user = v;
    else if (k == "dbname")
      m.dbname = v;
    else if (k == "sslmode")
      m.sslmode = v;
    else if (k == "connect_timeout")
      m.connect_timeout = v;
    else if (k == "target_session_attrs")
      m.target_session_attrs = v;
  }
  PQconninfoFree(opts);
  PQfinish(conn);
  return m;
}

// Walks the whole list so that a later entry replaces an earlier one. `found` tells an empty value
// from an absent key.
std::string lastValue(const std::vector<std::pair<std::string, std::string>>& kv,
                      std::string_view key, bool* found) {
  *found = false;
  std::string v;
  for (auto& [k, val] : kv)
    if (k == key) {
      v = val;
      *found = true;
    }
  return v;
}

}  // namespace

int32_t DefaultMaxConns() {
  unsigned n = std::thread::hardware_concurrency();
  // `hardware_concurrency` may return 0 when the count is unknown, so the floor of 4 covers that
  // too: 0 gives 4, 2 gives 4, 16 gives 16.
  return static_cast<int32_t>(std::max(4u, n));
}

std::string EscapeOptionValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (isSpace(c) || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void AddRuntimeParam(Config& cfg, std::string_view key, std::string_view value) {
  std::string option = "-c " + EscapeOptionValue(key) + "=" + EscapeOptionValue(value);
  // Searched from the back, because libpq uses the last value of a repeated keyword. The new
  // option goes in front of the existing text: adding b=2 to `-c a=1` gives `-c b=2 -c a=1`, so a
  // setting already there comes later and overrides the added one.
  for (auto it = cfg.conn_params.rbegin(); it != cfg.conn_params.rend(); ++it) {
    if (it->first == "options") {
      it->second = it->second.empty() ? option : option + " " + it->second;
      return;
    }
  }
  // libpq reads PGOPTIONS only when no `options` value is passed, so adding one here would hide
  // the variable; its text is therefore joined on, again after the new option.
  const char* env = std::getenv("PGOPTIONS");
  cfg.conn_params.emplace_back("options",
                               (env != nullptr && env[0] != '\0') ? option + " " + env : option);
}

std::string MaskPassword(std::string_view dsn) {
  std::string s(dsn);
  if (isUrl(s)) {
    size_t start = s.find("://") + 3;
    size_t end = s.find_first_of("/?", start);
    if (end == std::string::npos) end = s.size();
    // The last at sign before the path or query ends the user part, so a password that itself
    // contains "@" is covered whole.
    size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start) {
      size_t colon = s.find(':', start);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  // password=value (bare or quoted, blanks around "=" allowed) anywhere.
  std::string out;
  size_t i = 0;
  const std::string_view key = "password";
  while (i < s.size()) {
    bool boundary = i == 0 || isSpace(s[i - 1]) || s[i - 1] == '?' || s[i - 1] == '&';
    size_t j = i + key.size();
    if (boundary && s.compare(i, key.size(), key) == 0) {
      while (j < s.size() && isSpace(s[j])) j++;
    }
    if (!boundary || s.compare(i, key.size(), key) != 0 || j >= s.size() || s[j] != '=') {
      // The word without an "=" after it is ordinary text and is copied one character at a time.
      out.push_back(s[i++]);
      continue;
    }
    out += "password=xxxxx";
    i = j + 1;
    while (i < s.size() && isSpace(s[i])) i++;
    if (i < s.size() && s[i] == '\'') {
      // A backslash and its following character are stepped over together, so an escaped quote
      // does not end the value early. With no closing quote, the rest of the string counts as the
      // value and is dropped.
      i++;
      while (i < s.size() && s[i] != '\'') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (i < s.size()) i++;
    } else {
      while (i < s.size() && !isSpace(s[i]) && s[i] != '&')
        i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
    }
  }
  if (isUrl(out)) return out;
  // A stretch ":...@" with neither ':' nor '@' inside.
  std::string res;
  for (size_t j = 0; j < out.size(); j++) {
    if (out[j] == ':') {
      // A second colon ends the attempt and the first is copied, so `a:b:c@d` becomes
      // `a:b:xxxxxx@d`.
      size_t k = j + 1;
      while (k < out.size() && out[k] != ':' && out[k] != '@') k++;
      if (k < out.size() && out[k] == '@') {
        res += ":xxxxxx@";
        // The at sign is already written; the loop's `j++` moves past it.
        j = k;
        continue;
      }
    }
    res.push_back(out[j]);
  }
  return res;
}

// Sorts the string's settings into three lists: pool keys, run-time parameters and libpq
// parameters. Run-time parameters are folded into `options`, then libpq merges its list with the
// environment and defaults so that the result can be checked here, without a connection. Pool keys
// are read last. The first problem found is returned as an error, and no partly filled Config
// leaves the function.
core::Result<Config> ParseConfig(const std::string& dsn) {
  Config cfg;
  cfg.max_conns = DefaultMaxConns();
  const auto& known = libpqKeys();

  std::vector<std::pair<std::string, std::string>> poolKV;   // pool keys, in order
  std::vector<std::pair<std::string, std::string>> runtime;  // run-time parameters
  std::vector<std::pair<std::string, std::string>> params;   // for libpq

  // Stores the pair itself, except when `keep` comes back true: then the caller must pass it on to
  // libpq. `ssl` is kept although libpq does not list it, because its URL parser accepts
  // `ssl=true` as sslmode=require. `database` is renamed to libpq's `dbname`.
  auto classify = [&](std::string key, std::string val, bool* keep) {
    *keep = false;
    if (isPoolKey(key)) {
      poolKV.emplace_back(std::move(key), std::move(val));
    } else if (key == "database" || key == "dbname") {
      params.emplace_back("dbname", std::move(val));
    } else if (known.count(key) || key == "ssl") {
      *keep = true;
    } else {
      runtime.emplace_back(std::move(key), std::move(val));
    }
  };

  if (isUrl(dsn)) {
    // Take the pool keys and the keys libpq does not know out of the query,
    // and let libpq read the rest of the URL.
    std::string url = dsn;
    size_t q = url.find('?');
    std::vector<std::pair<std::string, std::string>> fromQuery;
    if (q != std::string::npos) {
      std::string query = url.substr(q + 1);
      url.resize(q);
      std::string kept;
      size_t i = 0;
      // Runs while `i` equals the size too, so an empty query or a trailing "&" gives one empty
      // part, which is skipped. For `a=1&b=2` the parts end at 3 and 7, and `i` becomes 4, then 8,
      // which ends the loop.
      while (i <= query.size()) {
        size_t amp = query.find('&', i);
        if (amp == std::string::npos) amp = query.size();
        std::string part = query.substr(i, amp - i);
        i = amp + 1;
        if (part.empty()) continue;
        size_t eq = part.find('=');
        if (eq == std::string::npos) {
          return parseError(
              dsn, "failed to parse as URL",
              "missing key/value separator \"=\" in URI query parameter: \"" + part + "\"");
        }
        auto key = core::PercentDecode(part.substr(0, eq));
        auto val = core::PercentDecode(part.substr(eq + 1));
        if (!key || !val) {
          return parseError(dsn, "failed to parse as URL",
                            "invalid percent-encoded token: \"" + part + "\"");
        }
        bool keep;
        classify(*key, *val, &keep);
        // The part goes back in its encoded form, because libpq decodes the URL itself; the
        // decoded copy served only to classify it.
        if (keep) kept += (kept.empty() ? "" : "&") + part;
      }
      if (!kept.empty()) url += "?" + kept;
    }
    char* errmsg = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &errmsg);
    if (opts == nullptr) {
      // The text is copied before PQfreemem releases it. libpq leaves the message null when it ran
      // out of memory.
      std::string cause = errmsg ? trimRight(errmsg) : "out of memory";
      PQfreemem(errmsg);
      return parseError(dsn, "failed to parse as URL", cause);
    }
    // PQconninfoParse lists every option it knows, with a value only for those the URL sets;
    // defaults are added later by mergeWithLibpq.
    std::vector<std::pair<std::string, std::string>> fromUrl;
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (o->val) fromUrl.emplace_back(o->keyword, o->val);
    PQconninfoFree(opts);
    // A dbname given as `database` or `dbname` in the query wins over the path.
    bool queryDb = false;
    for (auto& [k, v] : params) queryDb = queryDb || k == "dbname";
    for (auto& kv : fromUrl)
      if (!(queryDb && kv.first == "dbname")) params.insert(params.begin(), kv);
  } else {
    auto kv = parseKeywordValue(dsn);
    if (!kv.Ok()) return parseError(dsn, "failed to parse as keyword/value", kv.error().Message());
    for (auto& [k, v] : *kv) {
      bool keep;
      // Copies, because `classify` moves from what it is given while `k` and `v` may still be
      // needed below.
      std::string key = k, val = v;
      classify(key, val, &keep);
      if (keep) params.emplace_back(k, v);
    }
  }

  // Run-time parameters travel in `options` as "-c key=value", after the
  // string's own `options`. Nothing is added by default: statements that must
  // be planned for their values ask for it one by one (pg::Planning), and the
  // others keep the server's plan cache.
  if (!runtime.empty()) {
    bool found;
    std::string options = lastValue(params, "options", &found);
    for (auto& [k, v] : runtime) {
      if (!options.empty()) options += ' ';
      options += "-c " + EscapeOptionValue(k) + "=" + EscapeOptionValue(v);
    }
    // Every earlier `options` entry is removed, since the joined text already contains the one in
    // force. With `options='-c a=1' b=2` the single entry left is `-c a=1 -c b=2`.
    params.erase(std::remove_if(params.begin(), params.end(),
                                [](auto& kv) { return kv.first == "options"; }),
                 params.end());
    params.emplace_back("options", options);
  }

  // Settings merged from every source, checked now rather than at connect time.
  auto merged = mergeWithLibpq(params);
  if (!merged.Ok()) {
    const std::string& m = merged.error().Message();
    if (m.find("service") != std::string::npos) return parseError(dsn, "failed to read service", m);
    return parseError(dsn, "failed to parse as keyword/value", m);
  }
  // The merged values include PGHOST and service files, so this applies only when no source names
  // a host. Without it libpq would normally try a Unix-domain socket.
  if (merged->host.empty() && merged->hostaddr.empty()) params.emplace_back("host", "localhost");
  {
    std::string_view ports = merged->port;
    size_t i = 0;
    // A port list may have one item for each host, and an empty item leaves that host its default
    // port: `5432,,5433` checks 5432 and 5433 and skips the middle.
    while (!ports.empty() && i <= ports.size()) {
      size_t c = ports.find(',', i);
      if (c == std::string_view::npos) c = ports.size();
      std::string p(ports.substr(i, c - i));
      i = c + 1;
      if (p.empty()) continue;
      int n = 0;
      auto [e, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      if (ec != std::errc() || e != p.data() + p.size() || n < 1 || n > 65535) {
        return parseError(dsn, "invalid port", "invalid port number: \"" + p + "\"");
      }
      if (c == ports.size()) break;
    }
  }
  if (!merged->connect_timeout.empty()) {
    const std::string& t = merged->connect_timeout;
    int n = 0;
    auto [e, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || e != t.data() + t.size() || n < 0) {
      return parseError(dsn, "invalid connect_timeout", "invalid integer value \"" + t + "\"");
    }
    // Zero is accepted but leaves the Config's own default in place.
    if (n > 0) cfg.connect_timeout = std::chrono::seconds(n);
  }
  if (!merged->sslmode.empty()) {
    static const char* const modes[] = {"disable", "allow",     "prefer",
                                        "require", "verify-ca", "verify-full"};
    if (std::none_of(std::begin(modes), std::end(modes),
                     [&](const char* m) { return merged->sslmode == m; })) {
      return parseError(dsn, "failed to configure TLS", "sslmode is invalid");
    }
  }
  if (!merged->target_session_attrs.empty()) {
    static const char* const attrs[] = {"any",     "read-write", "read-only",
                                        "primary", "standby",    "prefer-standby"};
    const std::string& a = merged->target_session_attrs;
    if (std::none_of(std::begin(attrs), std::end(attrs), [&](const char* m) { return a == m; })) {
      return parseError(dsn, "unknown target_session_attrs value: " + a);
    }
  }
  cfg.user = merged->user;
  cfg.database = merged->dbname;
  // What is stored is the string's own settings, not the merged ones; the merge supplies only the
  // checks, the user and the database. `params` is empty from here on.
  cfg.conn_params = std::move(params);

  // Pool keys; the last value given for a key wins.
  auto get = [&](const char* key, std::string* out) {
    // `out` is left alone when the key is absent, so the shared `v` may hold an earlier key's
    // value and must be read only after a true result.
    bool found = false;
    for (auto& [k, v] : poolKV)
      if (k == key) {
        *out = v;
        found = true;
      }
    return found;
  };
  std::string v;
  if (get("pool_max_conns", &v)) {
    auto n = parseCount(v);
    if (!n.Ok())
      return Error::Wrap("cannot parse pool_max_conns: " + n.error().Message(), n.error());
    // A pool without connections could serve nothing, so less than 1 is an error, whereas a
    // negative pool_min_conns is raised to 0.
    if (*n < 1) return Error::New("pool_max_conns too small: " + std::to_string(*n));
    cfg.max_conns = *n;
  }
  if (get("pool_min_conns", &v)) {
    auto n = parseCount(v);
    if (!n.Ok())
      return Error::Wrap("cannot parse pool_min_conns: " + n.error().Message(), n.error());
    cfg.min_conns = std::max<int32_t>(*n, 0);
  }
  struct DurKey {
    const char* key;
    std::chrono::nanoseconds* dst;
  };
  // Each `dst` points into `cfg`, so a parsed value lands in its field directly, and the address
  // also tells the loop which entry is the health check period.
  const DurKey durs[] = {
      {"pool_max_conn_lifetime", &cfg.max_conn_lifetime},
      {"pool_max_conn_idle_time", &cfg.max_conn_idle_time},
      {"pool_health_check_period", &cfg.health_check_period},
      {"pool_max_conn_lifetime_jitter", &cfg.max_conn_lifetime_jitter},
  };
  for (const DurKey& d : durs) {
    if (!get(d.key, &v)) continue;
    auto dur = core::ParseDuration(v);
    std::string prefix = std::string("invalid ") + (d.key);
    if (!dur.Ok()) return Error::Wrap(prefix + ": " + dur.error().Message(), dur.error());
    // A check that repeats without pause would spin: its period must be positive.
    if (d.dst == &cfg.health_check_period && dur->count() <= 0) {
      return Error::New(prefix + ": period must be positive, got \"" + v + "\"");
    }
    *d.dst = *dur;
  }
  if (get("statement_cache_capacity", &v)) {
    auto n = parseCount(v);
    if (!n.Ok())
      return Error::Wrap("cannot parse statement_cache_capacity: " + n.error().Message(),
                         n.error());
    // Negative capacities count as 0 and are not refused.
    cfg.statement_cache_capacity = std::max<int32_t>(*n, 0);
  }
  // Accepted and checked, but nothing to size: results are read as text, so
  // no statement description is kept.
  if (get("description_cache_capacity", &v)) {
    auto n = parseCount(v);
    if (!n.Ok())
      return Error::Wrap("cannot parse description_cache_capacity: " + n.error().Message(),
                         n.error());
  }
  if (get("default_query_exec_mode", &v)) {
    // The names must match exactly, case included; without this key the Config's default mode
    // stays.
    if (v == "cache_statement")
      cfg.exec_mode = ExecMode::kCacheStatement;
    else if (v == "cache_describe")
      cfg.exec_mode = ExecMode::kCacheDescribe;
    else if (v == "describe_exec")
      cfg.exec_mode = ExecMode::kDescribeExec;
    else if (v == "exec")
      cfg.exec_mode = ExecMode::kExec;
    else if (v == "simple_protocol")
      cfg.exec_mode = ExecMode::kSimpleProtocol;
    else
      return Error::New("invalid default_query_exec_mode: " + v);
  }
  return cfg;
}

}  // namespace veldrin::pg
