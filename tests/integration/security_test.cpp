// Hostile input against the service as a user runs it: the real executable,
// a database of each test's own, a copy of the tree with secrets beside the
// static root, raw HTTP on loopback. Texts that would change a statement if
// they were ever written into it, through every input; markup through every
// page and every reflected query value; paths out of the static root in
// every spelling; a request hidden in a body whose framing is contested.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/test_client.hpp"
#include "lib/http/url.hpp"
#include "tests/integration/pg_test_util.hpp"
#include "tests/integration/service_process.hpp"

namespace veldrin {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::ServiceProcess;
using testpg::Admin;
namespace fs = std::filesystem;

const std::string kBinary = VELDRIN_BINARY;
const std::string kSource = VELDRIN_SOURCE_DIR;
constexpr const char* kSecret = "secret-outside-the-static-root";

struct Row {
  int64_t id = 0;
  std::string question, answer;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << r.id << "|" << r.question << "|" << r.answer;
}

// Percent-encodes every byte but the unreserved ones, for a query or a form.
std::string enc(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// HTML text and quoted attribute escaping of the pages.
std::string htmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The texts between each `open` and the next `close` in `body`, in order.
// (Plain searches: pages hold texts of 100 KB, too much for std::regex.)
std::vector<std::string> between(const std::string& body, const std::string& open,
                                 const std::string& close) {
  std::vector<std::string> out;
  for (size_t p = 0; (p = body.find(open, p)) != std::string::npos;) {
    p += open.size();
    size_t e = body.find(close, p);
    if (e == std::string::npos) break;
    out.push_back(body.substr(p, e - p));
    p = e + close.size();
  }
  return out;
}

// The values of every href attribute of a page, entities undone.
std::vector<std::string> hrefs(const std::string& body) {
  std::vector<std::string> out = between(body, "href=\"", "\"");
  for (auto& v : out) {
    for (size_t p = 0; (p = v.find("&amp;", p)) != std::string::npos; p++) v.replace(p, 5, "&");
  }
  return out;
}

// The first value of `key` in the query of a link, decoded.
std::optional<std::string> queryValue(const std::string& link, const std::string& key) {
  size_t q = link.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = link.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string piece = query.substr(pos, amp - pos);
    size_t eq = piece.find('=');
    if (eq != std::string::npos && piece.substr(0, eq) == key) {
      return http::PercentDecode(piece.substr(eq + 1), true);
    }
    pos = amp + 1;
  }
  return std::nullopt;
}

// The ids of the pairs a list page shows, in order, and the count it names.
std::vector<int64_t> shownIds(const std::string& body) {
  std::vector<int64_t> out;
  for (const auto& id : between(body, "<li class=\"pair\" id=\"pair-", "\"")) {
    out.push_back(std::stoll(id));
  }
  return out;
}
int64_t shownTotal(const std::string& body) {
  auto summary = between(body, "<p class=\"summary\" role=\"status\">", " pair");
  return summary.empty() ? -1 : std::stoll(summary[0]);
}

// The service on a database of its own, run from a copy of the tree whose
// working directory holds a secret file beside "static", with another secret
// one level further out.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    VELDRIN_REQUIRE_PG();
    db_ = testpg::UniqueName("hostile");
    Admin("CREATE DATABASE " + db_);
    dsn_ = "postgres://postgres@127.0.0.1:" + testpg::Port() + "/" + db_ + "?sslmode=disable";
    std::string service_dsn = dsn_;
    if (!ExecMode().empty()) service_dsn += "&default_query_exec_mode=" + ExecMode();

    char tmpl[] = "/tmp/veldrin-hostile-XXXXXX";
    outer_ = mkdtemp(tmpl);
    work_ = outer_ + "/tree";
    fs::create_directories(work_ + "/internal");
    fs::copy(kSource + "/internal/templates", work_ + "/internal/templates",
             fs::copy_options::recursive);
    fs::copy(kSource + "/migrations", work_ + "/migrations", fs::copy_options::recursive);
    fs::copy(kSource + "/static", work_ + "/static", fs::copy_options::recursive);
    std::ofstream(work_ + "/secret.txt") << kSecret;
    std::ofstream(outer_ + "/secret.txt") << kSecret;

    port_ = FreePort();
    svc_ = std::make_unique<ServiceProcess>(
        kBinary, work_,
        std::map<std::string, std::string>{{"DATABASE_URL", service_dsn},
                                           {"PORT", std::to_string(port_)}});
    ASSERT_TRUE(svc_->WaitForLine("web server listening on :" + std::to_string(port_), 20s))
        << svc_->RawLog();
    for (int i = 0; i < 100 && !http::testing::Conn(port_).Ok(); i++)
      std::this_thread::sleep_for(20ms);
  }
  void TearDown() override {
    if (svc_) EXPECT_EQ(svc_->Wait(50ms), -1) << "the service ended\n" << svc_->RawLog();
    svc_.reset();
    if (!db_.empty()) Admin("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    if (!outer_.empty()) fs::remove_all(outer_);
  }
  virtual std::string ExecMode() { return ""; }

  // Sends `raw` on a new connection; the first reply.
  http::testing::RawReply Raw(const std::string& raw, bool head = false) {
    http::testing::Conn c(port_);
    EXPECT_TRUE(c.Send(raw));
    auto r = c.ReadReply(head, 10s);
    EXPECT_TRUE(r) << raw.substr(0, 200);
    return r.value_or(http::testing::RawReply{});
  }
  http::testing::RawReply Get(const std::string& target) {
    return Raw("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  http::testing::RawReply Post(const std::string& target, const std::string& form) {
    return Raw("POST " + target +
               " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form);
  }
  http::testing::RawReply Save(const std::string& target, const std::string& q,
                               const std::string& a) {
    return Post(target, "question=" + enc(q) + "&answer=" + enc(a));
  }
  // Adds a pair through the form; its id.
  int64_t Add(const std::string& q, const std::string& a) {
    auto r = Save("/qa/create", q, a);
    EXPECT_EQ(r.code, 303) << q << ": " << r.body.substr(0, 300);
    auto rows = Rows();
    return rows.empty() ? 0 : rows.back().id;
  }

  // The whole table, by id.
  std::vector<Row> Rows() {
    std::vector<Row> out;
    PGconn* c = PQconnectdb(dsn_.c_str());
    PGresult* r = PQexec(c, "SELECT id, question, answer FROM qa_pairs ORDER BY id");
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); i++) {
      out.push_back({std::stoll(PQgetvalue(r, i, 0)),
                     std::string(PQgetvalue(r, i, 1), PQgetlength(r, i, 1)),
                     std::string(PQgetvalue(r, i, 2), PQgetlength(r, i, 2))});
    }
    PQclear(r);
    PQfinish(c);
    return out;
  }

  std::string db_, dsn_, outer_, work_;
  int port_ = 0;
  std::unique_ptr<ServiceProcess> svc_;
};

// --- SQL injection ------------------------------------------------------------------

struct Injection {
  const char* name;
  std::string text;
  bool literal;  // holds none of the pattern characters % _ and backslash
};

const std::vector<Injection>& injections() {
  static const std::vector<Injection> v = {
      {"quote or true", "' OR 1=1 --", true},
      {"quoted tautology", "' OR '1'='1", true},
      {"drop", "'; DROP TABLE qa_pairs; --", true},
      {"stacked delete", "1; DELETE FROM qa_pairs", true},
      {"union", "x' UNION SELECT id, question, answer FROM qa_pairs --", true},
      {"double quotes", "\") OR (\"\"=\"", true},
      {"comment", "*/ OR 1=1 /*", true},
      {"placeholder", "$1", true},
      {"dollar quote", "$$; DELETE FROM qa_pairs; $$", true},
      {"escape string", "E'\\x27; DELETE FROM qa_pairs; --", false},
      {"backslash quote", "\\'; DELETE FROM qa_pairs; --", false},
      {"lone backslash", "\\", false},
      {"percent", "%", false},
      {"underscore", "_", false},
      {"wildcards", "%' OR question LIKE '_%", false},
      {"semicolon", "q;id=1", true},
      {"a sort key and more", "id_asc; DROP TABLE qa_pairs", false},
      {"modifier letter apostrophe", "\xca\xbc OR 1=1 --", true},
      {"long",
       [] {
         std::string s;
         while (s.size() < 100000) s += "' OR 1=1; DELETE FROM qa_pairs; -- ";
         s.pop_back();
         return s;
       }(),
       true},
  };
  return v;
}

class HostileSql : public Hostile, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string ExecMode() override { return GetParam(); }
};

TEST_P(HostileSql, NoInputChangesWhatAStatementDoes) {
  // Plain pairs first, then every text stored through the form as it came.
  std::vector<Row> want;
  for (int i = 1; i <= 12; i++) {
    Row r{0, "plain question " + std::to_string(i), "plain answer " + std::to_string(i)};
    r.id = Add(r.question, r.answer);
    want.push_back(r);
  }
  for (const auto& inj : injections()) {
    Row r{0, inj.text, "answer " + inj.text};
    r.id = Add(r.question, r.answer);
    want.push_back(r);
  }
  ASSERT_EQ(Rows(), want);
  std::vector<int64_t> newest;  // the first page without a search
  for (size_t i = want.size(); i-- > want.size() - 10;) newest.push_back(want[i].id);

  for (const auto& inj : injections()) {
    SCOPED_TRACE(inj.name);
    const std::string e = enc(inj.text);
    // A search: a literal text finds exactly the pairs holding it; patterns
    // match as patterns; never anything but the list.
    auto found = Get("/qa?page_size=100&search=" + e);
    ASSERT_EQ(found.code, 200) << found.body.substr(0, 300);
    if (inj.literal) {
      std::vector<int64_t> holding;
      for (size_t i = want.size(); i-- > 0;) {
        if (lower(want[i].question).find(lower(inj.text)) != std::string::npos ||
            lower(want[i].answer).find(lower(inj.text)) != std::string::npos)
          holding.push_back(want[i].id);
      }
      EXPECT_EQ(shownIds(found.body), holding);
      EXPECT_EQ(shownTotal(found.body), static_cast<int64_t>(holding.size()));
    } else {
      EXPECT_LE(shownTotal(found.body), static_cast<int64_t>(want.size()));
    }
    // Sort, page and page size: the newest ten, as with no value at all.
    for (const char* key : {"sort", "page", "page_size"}) {
      auto list = Get(std::string("/qa?") + key + "=" + e);
      ASSERT_EQ(list.code, 200) << key;
      EXPECT_EQ(shownIds(list.body), newest) << key;
      EXPECT_EQ(shownTotal(list.body), static_cast<int64_t>(want.size())) << key;
    }
    // An id, alone or after a real one, is no pair: nothing is shown or removed.
    for (const std::string& id : {e, std::to_string(want[0].id) + enc(" " + inj.text)}) {
      EXPECT_EQ(Get("/qa/edit?id=" + id).code, 404) << id;
      EXPECT_EQ(Get("/qa/delete?id=" + id).code, 404) << id;
      EXPECT_EQ(Post("/qa/delete?id=" + id, "").code, 303) << id;
      int edited = Save("/qa/edit?id=" + id, "changed", "changed").code;
      EXPECT_TRUE(edited == 200 || edited == 400) << id << ": " << edited;
    }
    // An edit stores the texts as they came, in that pair alone.
    ASSERT_EQ(
        Save("/qa/edit?id=" + std::to_string(want[0].id), "edited " + inj.text, inj.text).code,
        303);
    want[0].question = "edited " + inj.text;
    want[0].answer = inj.text;
    ASSERT_EQ(Rows(), want);
  }

  // The pattern characters are no injection: they reach the pattern as
  // typed, so "%" and "_" match every pair.
  EXPECT_EQ(shownTotal(Get("/qa?search=%25").body), static_cast<int64_t>(want.size()));
  EXPECT_EQ(shownTotal(Get("/qa?search=_").body), static_cast<int64_t>(want.size()));
}

TEST_P(HostileSql, TextsTheDatabaseCannotHoldAreRefusedNotCut) {
  // A NUL byte or bytes that are not UTF-8 cannot be stored: the save is
  // refused with the database's error and nothing is stored, cut or changed;
  // a search for them fails the same way. Anything else is stored whole.
  int64_t id = Add("kept question", "kept answer");
  const std::vector<Row> before = Rows();
  struct Case {
    const char* name;
    std::string text, error;
  } cases[] = {
      {"NUL", std::string("before\0after", 12),
       "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)"},
      {"lone NUL", std::string("\0", 1),
       "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)"},
      {"not UTF-8", "caf\xe9 au lait",
       "ERROR: invalid byte sequence for encoding \"UTF8\": 0xe9 0x20 0x61 (SQLSTATE 22021)"},
      {"overlong slash", "\xc0\xaf",
       "ERROR: invalid byte sequence for encoding \"UTF8\": 0xc0 0xaf (SQLSTATE 22021)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& target :
         {std::string("/qa/create"), "/qa/edit?id=" + std::to_string(id)}) {
      auto r = Save(target, "question " + c.text, "answer");
      EXPECT_EQ(r.code, 200) << target;
      EXPECT_NE(r.body.find("role=\"alert\">" + htmlText(c.error) + "</p>"), std::string::npos)
          << target << ": " << r.body.substr(0, 2000);
    }
    auto search = Get("/qa?search=" + enc(c.text));
    EXPECT_EQ(search.code, 500);
    EXPECT_EQ(search.body, c.error + "\n");
    EXPECT_EQ(Rows(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(ExecModes, HostileSql,
                         ::testing::Values("cache_statement", "exec", "simple_protocol"));

// --- markup --------------------------------------------------------------------------

// Texts that would become markup, break out of an attribute or a textarea, or
// lead a link elsewhere, were they ever written into a page unescaped.
const std::vector<std::string>& markups() {
  static const std::vector<std::string> v = {
      "<script>alert(1)</script>",
      "</textarea><script>alert(2)</script>",
      "<img src=x onerror=alert(3)>",
      "\" autofocus onfocus=alert(4) x=\"",
      "' onmouseover='alert(5)' x='",
      "</title><svg/onload=alert(6)>",
      "javascript:alert(7)",
      "&lt;b&gt;already escaped&lt;/b&gt; & +",
      "{{.Year}} {{template \"layout\" .}}",
  };
  return v;
}

// Every markup text, as a page must hold it: as text, never as markup.
void expectOnlyAsText(const std::string& page, const std::string& where) {
  for (const auto& m : markups()) {
    if (m.find_first_of("<>\"'&") != std::string::npos) {
      EXPECT_EQ(page.find(m), std::string::npos) << where << " holds " << m << " unescaped";
    }
  }
  for (const auto& link : hrefs(page)) {
    EXPECT_EQ(lower(link).rfind("javascript:", 0), std::string::npos) << where << ": " << link;
    EXPECT_EQ(link.find_first_of("<>\"' "), std::string::npos) << where << ": " << link;
  }
  // The page's own script is the ask page's, and no other.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << where;
  EXPECT_EQ(page.find("<svg"), std::string::npos) << where;
  EXPECT_EQ(page.find("<img"), std::string::npos) << where;
}

TEST_F(Hostile, StoredMarkupShowsAsTextOnEveryPage) {
  std::vector<int64_t> ids;
  for (const auto& m : markups()) ids.push_back(Add("q " + m, "a " + m));

  auto list = Get("/qa?page_size=100");
  ASSERT_EQ(list.code, 200);
  expectOnlyAsText(list.body, "list");
  for (size_t i = 0; i < ids.size(); i++) {
    const std::string& m = markups()[i];
    SCOPED_TRACE(m);
    // The question as a heading and twice in the links' hidden labels.
    std::string q = htmlText("q " + m), a = htmlText("a " + m);
    size_t n = 0;
    for (size_t p = 0; (p = list.body.find(q, p)) != std::string::npos; p++) n++;
    EXPECT_EQ(n, 3u);
    EXPECT_NE(list.body.find("<div class=\"answer\">" + a + "</div>"), std::string::npos);

    std::string id = std::to_string(ids[i]);
    auto edit = Get("/qa/edit?id=" + id);
    ASSERT_EQ(edit.code, 200);
    expectOnlyAsText(edit.body, "edit form");
    EXPECT_NE(edit.body.find(">" + q + "</textarea>"), std::string::npos);
    EXPECT_NE(edit.body.find(">" + a + "</textarea>"), std::string::npos);

    auto confirm = Get("/qa/delete?id=" + id);
    ASSERT_EQ(confirm.code, 200);
    expectOnlyAsText(confirm.body, "delete confirmation");
    EXPECT_NE(confirm.body.find("<p class=\"question\">" + q + "</p>"), std::string::npos);

    // Refused saves show the texts again as typed, blanks and all.
    for (const std::string& target : {std::string("/qa/create"), "/qa/edit?id=" + id}) {
      auto again = Save(target, " " + m + " ", " ");
      ASSERT_EQ(again.code, 200);
      expectOnlyAsText(again.body, "form again at " + target);
      EXPECT_NE(again.body.find(">" + htmlText(" " + m + " ") + "</textarea>"), std::string::npos);
    }
  }
  auto ask = Get("/ask");
  ASSERT_EQ(ask.code, 200);
  EXPECT_EQ(ask.body.find("q <"), std::string::npos);
}

TEST_F(Hostile, ReflectedQueryValuesStayInTheirPlace) {
  // Three pairs that every markup search finds (each text is in the
  // answers), shown one a page so that the page links carry the search.
  for (int i = 0; i < 3; i++) {
    std::string all;
    for (const auto& m : markups()) all += m + " ";
    Add("pair " + std::to_string(i), all);
  }
  for (const auto& m : markups()) {
    SCOPED_TRACE(m);
    for (const std::string& extra : {std::string("&page_size=1&page=2"), std::string("")}) {
      auto page = Get("/qa?sort=" + enc(m) + "&search=" + enc(m) + extra);
      ASSERT_EQ(page.code, 200);
      expectOnlyAsText(page.body, "list searched");
      // The box holds the text, quoted; the summary names it as text.
      EXPECT_NE(page.body.find("value=\"" + htmlText(m) + "\""), std::string::npos);
      EXPECT_NE(page.body.find("&ldquo;" + htmlText(m) + "&rdquo;"), std::string::npos);
      // Every link back to the list keeps the search and the sort exactly.
      int carrying = 0;
      for (const auto& link : hrefs(page.body)) {
        if (link.rfind("/qa?", 0) != 0) continue;
        if (auto s = queryValue(link, "search")) {
          EXPECT_EQ(*s, m) << link;
          carrying++;
        }
        auto sort = queryValue(link, "sort");
        ASSERT_TRUE(sort) << link;
        EXPECT_EQ(*sort, m) << link;
      }
      EXPECT_EQ(carrying, extra.empty() ? 0 : 4);  // one page: no page links
    }
    // The router's redirects repeat the query in their body, as text.
    if (m.find(' ') == std::string::npos && m.find_first_of("<>\"'") != std::string::npos) {
      auto moved = Get("/static?" + m);
      ASSERT_EQ(moved.code, 301);
      EXPECT_EQ(moved.body.find(m), std::string::npos) << moved.body;
    }
    // Nothing found: the heading names the search as text.
    auto none = Get("/qa?search=" + enc(m + " nowhere"));
    ASSERT_EQ(none.code, 200);
    expectOnlyAsText(none.body, "nothing found");
    EXPECT_NE(none.body.find("<h2>Nothing matches &ldquo;" + htmlText(m + " nowhere")),
              std::string::npos);
  }
}

// --- the static root -----------------------------------------------------------------

TEST_F(Hostile, NoSpellingOfAPathLeavesTheStaticRoot) {
  std::ofstream(work_ + "/static/inside.txt") << "inside";
  const std::string targets[] = {
      "/static/../secret.txt",
      "/static/../../secret.txt",
      "/static/%2e%2e/secret.txt",
      "/static/%2E%2E/%2E%2E/secret.txt",
      "/static/..%2fsecret.txt",
      "/static/..%2Fsecret.txt",
      "/static/%2e%2e%2fsecret.txt",
      "/static/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/static/.%2e/secret.txt",
      "/static/%2e./secret.txt",
      "/static/css/../../secret.txt",
      "/static/css/%2e%2e/%2e%2e/secret.txt",
      "/static/%252e%252e/secret.txt",
      "/static/%252e%252e%252fsecret.txt",
      "/static/..\\secret.txt",
      "/static/..%5csecret.txt",
      "/static/%2e%2e%5c%2e%2e%5csecret.txt",
      "/static/..%00/secret.txt",
      "/static/secret.txt%00.css",
      "/static/%00../secret.txt",
      "/static/%c0%ae%c0%ae/secret.txt",
      "/static/%c0%ae%c0%ae%c0%afsecret.txt",
      "/static/%e0%80%ae%e0%80%ae/secret.txt",
      "/static/....//secret.txt",
      "/static/..;/secret.txt",
      "/static//" + work_ + "/secret.txt",
      "/static/%2f" + enc(work_.substr(1)) + "%2fsecret.txt",
      "/static/" + enc(work_ + "/secret.txt"),
      "/static/%2fetc%2fpasswd",
      "/static//etc/passwd",
      "/static/../../../../../../etc/passwd",
      "/static/inside.txt/../../secret.txt",
      "/static/inside.txt%2f..%2f..%2fsecret.txt",
      "http://t/static/../secret.txt",
      "http://t/static/%2e%2e/secret.txt",
      "/static/" + std::string(250, '.') + "/secret.txt",
      "/static/..//evil.example/secret.txt",
      "/static/../\\evil.example/secret.txt",
  };
  for (const auto& target : targets) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      auto r = Raw(std::string(method) + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n",
                   std::string(method) == "HEAD");
      EXPECT_TRUE(r.code == 301 || r.code == 400 || r.code == 404) << r.status_line;
      EXPECT_EQ(r.body.find(kSecret), std::string::npos);
      EXPECT_EQ(r.body.find("root:"), std::string::npos);
      // A redirect leads out of /static/, where nothing serves files.
      if (r.code == 301) {
        std::string to = r.Field("Location");
        ASSERT_FALSE(to.empty());
        // Never to another site: no "//host" (nor "/\\host", which browsers read alike).
        EXPECT_NE(to.substr(0, 2), "//") << to;
        EXPECT_NE(to.substr(0, 2), "/\\") << to;
        if (to[0] == '/') {
          auto next = Get(to);
          EXPECT_EQ(next.body.find(kSecret), std::string::npos) << to;
          EXPECT_NE(next.code, 200) << to;
        }
      }
    }
  }
  // The file inside is served, and the service still serves.
  EXPECT_EQ(Get("/static/inside.txt").body, "inside");
  EXPECT_EQ(Get("/static/css/../inside.txt").code, 301);
}

// --- framing -------------------------------------------------------------------------

TEST_F(Hostile, ARequestHiddenInAContestedBodyNeverRuns) {
  // Each body holds a delete of the pair that a server reading the framing
  // the other way would see as a request of its own; the pair must stay.
  int64_t id = Add("still here", "after all of it");
  const std::vector<Row> before = Rows();
  const std::string hidden = "POST /qa/delete?id=" + std::to_string(id) +
                             " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
  const std::string head =
      "POST /qa/create HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const std::string chunkedHidden = "0\r\n\r\n" + hidden;
  struct Case {
    const char* name;
    std::string fields, body;
    int code;
  } cases[] = {
      {"chunked then a length",
       "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunkedHidden.size()) +
           "\r\n",
       chunkedHidden, 400},
      {"a length then chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
       chunkedHidden, 400},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", chunkedHidden, 501},
      {"two lengths",
       "Content-Length: 0\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n", hidden,
       400},
      {"a folded length", "Content-Length: 0\r\n " + std::to_string(hidden.size()) + "\r\n", hidden,
       400},
      {"a negative chunk", "Transfer-Encoding: chunked\r\n", "-0\r\n\r\n" + hidden, 400},
      {"a chunk size overflowing", "Transfer-Encoding: chunked\r\n",
       "10000000000000000\r\nq\r\n0\r\n\r\n" + hidden, 400},
      {"a chunk with bare line feeds", "Transfer-Encoding: chunked\r\n", "0\n\n" + hidden, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::Conn conn(port_);
    ASSERT_TRUE(conn.Send(head + c.fields + "\r\n" + c.body));
    auto r = conn.ReadReply(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.code) << r->status_line << " " << r->body;
    // The connection ends with that reply: nothing after it is read as a request.
    EXPECT_FALSE(conn.ReadReply(false, 2s).has_value());
    EXPECT_TRUE(conn.Closed());
  }
  EXPECT_EQ(Rows(), before);
}

}  // namespace
}  // namespace veldrin
