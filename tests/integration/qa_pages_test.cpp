// The Q&A pages through real HTTP against the real store: each test has a
// schema of its own and a server on loopback with QARoutes over it. The
// templates used here print the page data instead of markup, so that the
// tests see exactly what each handler hands to the renderer.
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/handlers/qa.hpp"
#include "internal/models/export.hpp"
#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "lib/http/test_client.hpp"
#include "pg_test_util.hpp"

namespace veldrin::testpg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Prints every key of the page data, one "Key=value" line each; values in
// brackets where blanks matter. Keys a page does not pass print as absent.
const char* kDumpLayout = R"({{define "layout"}}template={{.ContentTemplate}}
{{- if .Year}}
year={{.Year}}{{end}}
{{- with .Mode}}
mode={{.}}{{end}}
{{- if eq .ContentTemplate "content_qa_list"}}
total={{.Total}}
page={{.Params.Page}}
page_size={{.Params.PageSize}}
sort=[{{.Params.Sort}}]
search=[{{.Params.Search}}]
query=[{{.QueryRaw}}]
has_search={{.HasSearch}}
{{- range .Items}}
item={{.ID}}|{{.Question}}|{{.Answer}}{{end}}
{{- else}}
id={{if .ID}}{{.ID}}{{else}}{{if eq .Mode "edit"}}0{{else}}absent{{end}}{{end}}
error=[{{.Error}}]
question=[{{.Question}}]
answer=[{{if .Answer}}{{.Answer}}{{else}}{{end}}]
has_answer={{if .Answer}}yes{{else}}no{{end}}
{{- end}}
{{end}})";

// Undoes the escaping of HTML text.
std::string unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {{"&#43;", "+"}, {"&#34;", "\""},
                                                          {"&#39;", "'"}, {"&lt;", "<"},
                                                          {"&gt;", ">"},  {"&amp;", "&"}};
  for (auto [from, to] : entities) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += std::strlen(to)) {
      s.replace(p, std::strlen(from), to);
    }
  }
  return s;
}

// The lines of a dumped page as a map.
std::map<std::string, std::string> pageData(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    if (eol == std::string::npos) eol = body.size();
    std::string line = body.substr(pos, eol - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      std::string value = unescape(line.substr(eq + 1));
      if (key == "item") {
        out["items"] += (out["items"].empty() ? "" : ";") + value;
      } else {
        out[key] = value;
      }
    }
    pos = eol + 1;
  }
  return out;
}

class QAPages : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/veldrin-qa-tmpl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/layout.html") << kDumpLayout;
    auto renderer = handlers::NewRenderer(dir_);
    ASSERT_TRUE(renderer.Ok()) << renderer.error().Message();
    model_ = std::make_shared<models::QAModel>();
    model_->DB = pool_;
    auto qa = std::make_shared<handlers::QARoutes>();
    qa->Renderer = *renderer;
    qa->Model = model_;
    handlers::QARoutes::Register(router_, qa);
    server_ = std::make_unique<http::Server>(
        ioc_, [this](http::ResponseWriter& w, http::Request& r) { return router_.Serve(w, r); });
    serving_ = std::thread([this] { (void)server_->ListenAndServe("127.0.0.1:0", 2); });
    for (int i = 0; i < 500 && server_->BoundPort() == 0; i++) std::this_thread::sleep_for(2ms);
    ASSERT_NE(server_->BoundPort(), 0);
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown();
      serving_.join();
      ioc_.restart();
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    SchemaTest::TearDown();
  }

  // One request on a new connection: method, target, extra head lines, body.
  http::testing::RawReply Do(const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& type = "",
                             const std::string& extra = "") {
    http::testing::Conn c(server_->BoundPort());
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra;
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    if (!body.empty() || method == "POST")
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    EXPECT_TRUE(c.Send(head + "\r\n" + body));
    auto r = c.ReadReply(method == "HEAD", 10s);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(http::testing::RawReply{});
  }
  http::testing::RawReply Post(const std::string& target, const std::string& body,
                               const std::string& type = kForm) {
    return Do("POST", target, body, type);
  }
  std::map<std::string, std::string> Get(const std::string& target) {
    auto r = Do("GET", target);
    EXPECT_EQ(r.code, 200) << target << ": " << r.body;
    return pageData(r.body);
  }
  int64_t Create(const std::string& q, const std::string& a) {
    return std::stoll(Sql("INSERT INTO qa_pairs(question, answer) VALUES ('" + q + "', '" + a +
                          "') RETURNING id"));
  }
  std::string Stored(int64_t id) {
    return Sql("SELECT question || '|' || answer FROM qa_pairs WHERE id = " + std::to_string(id));
  }
  std::string Count() { return Sql("SELECT count(*) FROM qa_pairs"); }
  std::string Sql(const std::string& s) { return Admin("SET search_path=" + schema_ + "; " + s); }

  static constexpr const char* kForm = "application/x-www-form-urlencoded";
  std::shared_ptr<models::QAModel> model_;
  std::string dir_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

void expectRedirectToList(const http::testing::RawReply& r) {
  EXPECT_EQ(r.code, 303) << r.body;
  EXPECT_EQ(r.Field("Location"), "/qa");
  EXPECT_FALSE(r.HasField("Content-Type"));
  EXPECT_FALSE(r.HasField("Set-Cookie")) << "no replica, no read-your-writes cookie";
  EXPECT_EQ(r.body, "");
}

TEST_F(QAPages, ListReadsTheQueryAsTyped) {
  for (int i = 1; i <= 12; i++) Create("q" + std::to_string(i), "a" + std::to_string(i));
  struct Case {
    const char* query;
    const char* page;
    const char* page_size;
    const char* sort;
    const char* search;
    const char* has_search;
  } cases[] = {
      {"", "0", "0", "", "", "false"},
      {"page=abc&page_size=1e3", "0", "0", "", "", "false"},
      {"page=%2B2", "2", "0", "", "", "false"},
      {"page=+2", "0", "0", "", "", "false"},
      {"page=%202", "0", "0", "", "", "false"},
      {"page=2&page=3", "2", "0", "", "", "false"},
      {"page=-7&page_size=500&sort=bogus", "-7", "500", "bogus", "", "false"},
      {"page=99999999999999999999", "9223372036854775807", "0", "", "", "false"},
      {"search=%20%20", "0", "0", "", "  ", "false"},
      {"search=x+y&sort=id_asc", "0", "0", "id_asc", "x y", "true"},
      {"search=a;b=c", "0", "0", "", "", "false"},
      {"search=%E3%80%80q1%09", "0", "0", "", "\xe3\x80\x80q1\t", "true"},
  };
  for (const auto& c : cases) {
    auto d = Get(std::string("/qa") + (*c.query ? "?" : "") + c.query);
    EXPECT_EQ(d["template"], "content_qa_list") << c.query;
    EXPECT_EQ(d["page"], c.page) << c.query;
    EXPECT_EQ(d["page_size"], c.page_size) << c.query;
    EXPECT_EQ(d["sort"], std::string("[") + c.sort + "]") << c.query;
    EXPECT_EQ(d["search"], std::string("[") + c.search + "]") << c.query;
    EXPECT_EQ(d["has_search"], c.has_search) << c.query;
    EXPECT_EQ(d["query"], std::string("[") + c.query + "]") << c.query;
    EXPECT_FALSE(d["year"].empty());
  }

  // No query: the first ten by descending id, and the total of all.
  auto first = Get("/qa");
  EXPECT_EQ(first["total"], "12");
  // Ids start where the schema's sequence starts: compare the texts only.
  std::string got = first["items"];
  int items = 0;
  for (size_t p = 0; (p = got.find('|', p)) != std::string::npos; p++) items++;
  EXPECT_EQ(items, 20) << got;  // ten items of two separators each
  EXPECT_NE(got.find("|q12|a12"), std::string::npos);
  EXPECT_EQ(got.find("|q2|a2"), std::string::npos);
  // A search trimmed by the store, a page past the end, and a bad sort.
  EXPECT_EQ(Get("/qa?search=%20q1%20")["total"], "4");  // q1, q10, q11, q12
  auto past = Get("/qa?page=99999999999999999999");
  EXPECT_EQ(past["total"], "12");
  EXPECT_EQ(past.count("items"), 0u);

  // Any method is the list; HEAD gets the head alone.
  EXPECT_EQ(pageData(Post("/qa?page=2", "page=9").body)["page"], "2");
  auto head = Do("HEAD", "/qa");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Field("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(QAPages, CreateRedirectsOrShowsTheFormAgainAsTyped) {
  expectRedirectToList(Post("/qa/create", "question=+%20Why%3F+&answer=Because.%0A"));
  EXPECT_EQ(Sql("SELECT question || '|' || answer FROM qa_pairs"), "Why?|Because.");

  // A blank answer: the form again, status 200, texts as typed.
  auto blank = Post("/qa/create", "question=++Keep+me++&answer=+++");
  EXPECT_EQ(blank.code, 200);
  auto d = pageData(blank.body);
  EXPECT_EQ(d["template"], "content_qa_form");
  EXPECT_EQ(d["mode"], "create");
  EXPECT_EQ(d["error"], "[question and answer required]");
  EXPECT_EQ(d["question"], "[  Keep me  ]");
  EXPECT_EQ(d["answer"], "[   ]");
  EXPECT_EQ(d["id"], "absent");
  EXPECT_EQ(Count(), "1");

  // Fields from the query alone; a body of another type is not read.
  expectRedirectToList(Do("POST", "/qa/create?question=q2&answer=a2"));
  auto multipart =
      Post("/qa/create",
           "--b\r\nContent-Disposition: form-data; name=\"question\"\r\n\r\nq\r\n--b--\r\n",
           "multipart/form-data; boundary=b");
  EXPECT_EQ(pageData(multipart.body)["error"], "[question and answer required]");
  // Body fields come before the query's.
  expectRedirectToList(Post("/qa/create?question=from+query&answer=a3", "question=from+body"));
  EXPECT_EQ(Sql("SELECT count(*) FROM qa_pairs WHERE question = 'from body'"), "1");
  EXPECT_EQ(Count(), "3");

  // The form page itself.
  auto form = Get("/qa/create");
  EXPECT_EQ(form["mode"], "create");
  EXPECT_EQ(form["error"], "[]");
  EXPECT_EQ(form["has_answer"], "no");
}

// With a replica (here the same server through a schema of its own, so that
// each page shows where it read): a save sets the cookie with its WAL
// position, and the list and the edit form that send it back read from the
// primary, which alone has the new pair; without it, or with a value that is
// no WAL position, they read from the replica.
TEST_F(QAPages, WhoJustSavedReadsWhatTheySaved) {
  std::string mirror = schema_ + "_replica";
  Admin("CREATE SCHEMA " + mirror + "; CREATE TABLE " + mirror + ".qa_pairs (LIKE " + schema_ +
        ".qa_pairs INCLUDING ALL)");
  // Made without a ping: the server's threads already run ioc_.
  auto cfg = pg::ParseConfig(Url("postgres", "search_path=" + mirror));
  ASSERT_TRUE(cfg.Ok()) << cfg.error().Message();
  auto replica = pg::Pool::New(ioc_.get_executor(), *cfg);
  model_->ReadDB = replica;

  auto saved = Post("/qa/create", "question=Just+saved&answer=Here");
  EXPECT_EQ(saved.code, 303);
  std::string cookie(saved.Field("Set-Cookie"));
  ASSERT_EQ(cookie.rfind("veldrin_lsn=", 0), 0u) << cookie;
  size_t semi = cookie.find(';');
  std::string pair = cookie.substr(0, semi);
  EXPECT_TRUE(models::IsWalPosition(pair.substr(12))) << cookie;
  EXPECT_EQ(cookie.substr(semi), "; Path=/qa; Max-Age=60; HttpOnly; SameSite=Lax");
  std::string id = Sql("SELECT id FROM qa_pairs");

  const struct {
    const char* name;
    std::string head;  // extra head lines
    bool primary;
  } cases[] = {
      {"the cookie", "Cookie: " + pair + "\r\n", true},
      {"among others, in two fields", "Cookie: a=1\r\nCookie: b=2; " + pair + "; c=3\r\n", true},
      {"no cookie", "", false},
      {"not a WAL position", "Cookie: veldrin_lsn=0/0';--\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto list = Do("GET", "/qa", "", "", tc.head);
    EXPECT_EQ(list.code, 200) << list.body;
    EXPECT_EQ(pageData(list.body)["items"], tc.primary ? id + "|Just saved|Here" : "");
    EXPECT_EQ(Do("GET", "/qa/edit?id=" + id, "", "", tc.head).code, tc.primary ? 200 : 404);
  }
  model_->ReadDB = nullptr;
  replica->Close();
  Admin("DROP SCHEMA " + mirror + " CASCADE");
}

TEST_F(QAPages, FormsThatCannotBeReadGet400) {
  const std::string limit(10485760, 'x');
  struct Case {
    const char* what;
    std::string target, body, type;
    int code;
  } cases[] = {
      {"a type that is no media type", "/qa/create", "question=q&answer=a", "text", 400},
      {"a query piece with ';'", "/qa/edit?id=7;x=1", "question=q&answer=a", kForm, 400},
      {"a malformed escape in the query", "/qa/create?x=%zz", "question=q&answer=a", kForm, 400},
      {"one byte past 10 MiB", "/qa/create",
       "question=ab&answer=" + limit.substr(0, limit.size() - 18), kForm, 400},
      {"exactly 10 MiB", "/qa/create", "question=a&answer=" + limit.substr(0, limit.size() - 18),
       kForm, 303},
  };
  for (const auto& c : cases) {
    if (c.code == 303) ASSERT_EQ(c.body.size(), 10485760u);
    auto r = Post(c.target, c.body, c.type);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.body.substr(0, 200);
    if (c.code == 400) {
      EXPECT_EQ(r.body, "invalid form\n") << c.what;
      EXPECT_EQ(r.Field("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(Count(), "1");  // only the body of exactly 10 MiB was stored
  EXPECT_EQ(Sql("SELECT length(answer) FROM qa_pairs"), std::to_string(10485760 - 18));

  // A body that ends before its announced length: the client went away.
  http::testing::Conn c(server_->BoundPort());
  c.Send("POST /qa/create HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(kForm) +
         "\r\nContent-Length: 100\r\n\r\nquestion=q");
  shutdown(c.fd(), SHUT_WR);
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 400);
  EXPECT_EQ(r->body, "invalid form\n");
}

TEST_F(QAPages, EditTakesTheIdFromTheQueryOnly) {
  int64_t id = Create("old q", "old a");
  std::string sid = std::to_string(id);
  auto form = Get("/qa/edit?id=" + sid);
  EXPECT_EQ(form["template"], "content_qa_form");
  EXPECT_EQ(form["mode"], "edit");
  EXPECT_EQ(form["id"], sid);
  EXPECT_EQ(form["question"], "[old q]");
  EXPECT_EQ(form["answer"], "[old a]");
  EXPECT_EQ(form["error"], "[]");

  // The body's id is not looked at; the texts are stored trimmed.
  expectRedirectToList(Post("/qa/edit?id=" + sid, "id=999999&question=+new+q+&answer=new+a"));
  EXPECT_EQ(Stored(id), "new q|new a");

  // Failed saves: the form again with the id of the query and the texts as typed.
  struct Case {
    std::string target, body, error, id;
  } cases[] = {
      {"/qa/edit", "question=q&answer=a", "qa pair not found", "0"},
      {"/qa/edit?id=999999", "question=q&answer=a", "qa pair not found", "999999"},
      {"/qa/edit?id=" + sid, "question=+q+&answer=%09", "question and answer required", sid},
  };
  for (const auto& c : cases) {
    auto r = Post(c.target, c.body);
    EXPECT_EQ(r.code, 200) << c.target;
    auto d = pageData(r.body);
    EXPECT_EQ(d["mode"], "edit") << c.target;
    EXPECT_EQ(d["error"], "[" + c.error + "]") << c.target;
    EXPECT_EQ(d["id"], c.id) << c.target;
  }
  EXPECT_EQ(pageData(Post("/qa/edit?id=" + sid, "question=+q+&answer=%09").body)["question"],
            "[ q ]");
  EXPECT_EQ(Stored(id), "new q|new a");

  // A form for an id that cannot be read is a 404, whatever the reason.
  for (std::string bad : {"abc", "0", "999999", "", "1.5"}) {
    auto r = Do("GET", "/qa/edit?id=" + bad);
    EXPECT_EQ(r.code, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }
}

TEST_F(QAPages, DeleteConfirmsThenAlwaysReturnsToTheList) {
  int64_t id = Create("doomed", "secret answer");
  std::string sid = std::to_string(id);
  auto confirm = Get("/qa/delete?id=" + sid);
  EXPECT_EQ(confirm["template"], "content_qa_delete");
  EXPECT_EQ(confirm["id"], sid);
  EXPECT_EQ(confirm["question"], "[doomed]");
  EXPECT_EQ(confirm["has_answer"], "no");  // the answer is not passed

  expectRedirectToList(Post("/qa/delete?id=" + sid, "id=1"));
  EXPECT_EQ(Count(), "0");
  expectRedirectToList(Post("/qa/delete?id=" + sid, ""));  // gone already
  expectRedirectToList(Post("/qa/delete?id=zzz", ""));
  EXPECT_EQ(Do("GET", "/qa/delete?id=" + sid).code, 404);
}

// Words of random letters, `n` bytes in all: text that does not compress, as
// a long question typed by a person would not compress below what an index
// entry may hold.
std::string randomWords(size_t n, uint32_t seed) {
  std::string s;
  while (s.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    s += (seed >> 28) < 3 ? ' ' : static_cast<char>('a' + (seed >> 8) % 26);
  }
  return s;
}

std::string formEncoded(std::string s) {
  for (char& c : s)
    if (c == ' ') c = '+';
  return s;
}

// Any question the form accepts is stored: one of 100 KB is saved, listed in
// full, sorted among the others either way, and edited.
TEST_F(QAPages, LongQuestionIsSavedListedSortedAndEdited) {
  int64_t a = Create("a short one", "x");
  int64_t z = Create("z short one", "y");
  std::string question = "m" + randomWords(100 * 1024, 7);
  expectRedirectToList(
      Post("/qa/create", "question=" + formEncoded(question) + "&answer=long+one"));
  std::string id = Sql("SELECT id FROM qa_pairs WHERE answer = 'long one'");
  ASSERT_FALSE(id.empty()) << "the long question was not saved";
  EXPECT_EQ(Sql("SELECT length(question) FROM qa_pairs WHERE id = " + id),
            std::to_string(question.size()));

  // (compared with EXPECT_TRUE: a failure prints no 100 KB texts)
  const std::string sa = std::to_string(a), sz = std::to_string(z);
  EXPECT_TRUE(Get("/qa?sort=question_asc")["items"] ==
              sa + "|a short one|x;" + id + "|" + question + "|long one;" + sz + "|z short one|y");
  EXPECT_TRUE(Get("/qa?sort=question_desc&page_size=1&page=2")["items"] ==
              id + "|" + question + "|long one");

  std::string edited = "b" + randomWords(100 * 1024, 8);
  expectRedirectToList(
      Post("/qa/edit?id=" + id, "question=" + formEncoded(edited) + "&answer=edited"));
  EXPECT_TRUE(Stored(std::stoll(id)) == edited + "|edited");
  EXPECT_TRUE(Get("/qa?sort=question_asc&page_size=1&page=2")["items"] ==
              id + "|" + edited + "|edited");
  EXPECT_TRUE(Get("/qa/edit?id=" + id)["question"] == "[" + edited + "]");
}

TEST_F(QAPages, GatesAndStoreFailures) {
  for (const char* path : {"/qa/create", "/qa/edit?id=1", "/qa/delete?id=1"}) {
    for (const char* method : {"HEAD", "get", "PUT", "DELETE"}) {
      auto r = Do(method, path);
      EXPECT_EQ(r.code, 405) << method << " " << path;
      if (std::string(method) != "HEAD") EXPECT_EQ(r.body, "method not allowed\n");
      EXPECT_FALSE(r.HasField("Allow"));
    }
  }

  // With the table gone, the list answers 500 with the database's error,
  // the forms show it, and the delete still returns to the list.
  Sql("DROP TABLE qa_pairs");
  auto list = Do("GET", "/qa");
  EXPECT_EQ(list.code, 500);
  EXPECT_NE(list.body.find("qa_pairs"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.back(), '\n');
  EXPECT_EQ(list.Field("Content-Type"), "text/plain; charset=utf-8");
  auto save = Post("/qa/create", "question=q&answer=a");
  EXPECT_EQ(save.code, 200);
  EXPECT_NE(pageData(save.body)["error"].find("qa_pairs"), std::string::npos);
  expectRedirectToList(Post("/qa/delete?id=1", ""));
  EXPECT_EQ(Do("GET", "/qa/edit?id=1").code, 404);
}

TEST_F(QAPages, AStalledDatabaseEndsAtTheDeadlineOrWhenTheClientLeaves) {
  Create("q", "a");
  // Another session holds the table: every statement on it waits.
  PGconn* holder = PQconnectdb(Env("VELDRIN_TEST_DSN").c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder,
                 ("BEGIN; LOCK TABLE " + schema_ + ".qa_pairs IN ACCESS EXCLUSIVE MODE").c_str()));
  auto waiting = [&] {
    return std::stoi(Admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                           schema_ + "' AND wait_event_type = 'Lock'"));
  };

  // A client that leaves: its statement is cancelled long before the deadline.
  {
    http::testing::Conn c(server_->BoundPort());
    ASSERT_TRUE(c.Send("GET /qa HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return waiting() == 1; }));
  }
  auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return waiting() == 0; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);

  // A client that stays gets the deadline's error after 5 seconds; the form,
  // which needs no database, is served meanwhile.
  auto start = std::chrono::steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Do("GET", "/qa/create").code, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  });
  auto r = Do("GET", "/qa");
  other.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "timeout: context deadline exceeded\n");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  PQfinish(holder);
  EXPECT_TRUE(Eventually([&] { return waiting() == 0; }));
}

// What ExportPairs writes for `format` and `search`, through a pool of the
// test's own on a loop of its own (the server's loops are busy serving).
std::string exportedByStore(const std::string& schema, models::TransferFormat format,
                            const std::string& search) {
  asio::io_context ioc;
  auto pool = db::Connect(ioc, Url("postgres", "search_path=" + schema));
  if (!pool.Ok()) return "connect: " + pool.error().Message();
  std::string out;
  models::ExportSink sink = [&out](std::string_view piece) -> asio::awaitable<core::Error> {
    out.append(piece);
    co_return core::Error{};
  };
  auto n = RunCo(ioc, models::ExportPairs(core::Context::Background(), **pool, format, search,
                                          std::move(sink)));
  (*pool)->Close();
  return n.Ok() ? out : "export: " + n.error().Message();
}

// Today in UTC as the download's file name has it.
std::string todayUTC() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char day[16];
  return std::string(day, strftime(day, sizeof day, "%Y-%m-%d", &tm));
}

TEST_F(QAPages, ExportDownloadsWhatTheStoreExports) {
  Create("Apple pie?", "Bake it, \"slowly\".");
  Create("=1+1", "a formula, neutralised");
  Create("Tabs\tand\nlines", "caf\xc3\xa9 apple");
  Create("Pear", "no fruit of the search");
  struct Case {
    const char* query;
    models::TransferFormat format;
    const char* search;
    const char* type;
  } cases[] = {
      {"", models::TransferFormat::kCsv, "", "text/csv; charset=utf-8"},
      {"?format=", models::TransferFormat::kCsv, "", "text/csv; charset=utf-8"},
      {"?format=csv&search=%20apple+", models::TransferFormat::kCsv, " apple ",
       "text/csv; charset=utf-8"},
      {"?format=json", models::TransferFormat::kJson, "", "application/json; charset=utf-8"},
      {"?search=APPLE&format=json", models::TransferFormat::kJson, "APPLE",
       "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    std::string target = std::string("/qa/export") + c.query;
    std::string day = todayUTC();
    auto r = Do("GET", target);
    EXPECT_EQ(r.code, 200) << target << ": " << r.body;
    EXPECT_EQ(r.Field("Content-Type"), c.type) << target;
    std::string ext(models::FormatName(c.format));
    // The day may turn during the request.
    std::string named = r.Field("Content-Disposition");
    auto file = [&](const std::string& d) {
      return "attachment; filename=\"knowledge-base-" + d + "." + ext + "\"";
    };
    EXPECT_TRUE(named == file(day) || named == file(todayUTC())) << named;
    EXPECT_EQ(r.Field("Cache-Control"), "no-store") << target;
    EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff") << target;
    std::string want = exportedByStore(schema_, c.format, c.search);
    EXPECT_EQ(r.body, want) << target;
    // The search narrows: the pear is in the whole base only.
    EXPECT_EQ(r.body.find("Pear") != std::string::npos, *c.search == '\0') << target;
  }

  // HEAD: the same head and no body (the reply behind it on the same
  // connection is read whole); other formats and methods are refused.
  http::testing::Conn c(server_->BoundPort());
  ASSERT_TRUE(
      c.Send("HEAD /qa/export?format=json HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /qa/export?format=xml HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.ReadReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->code, 200);
  EXPECT_EQ(head->Field("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(head->Field("Content-Disposition").find(".json\""), std::string::npos);
  EXPECT_FALSE(head->HasField("Transfer-Encoding"));
  auto after = c.ReadReply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->code, 400);
  for (const char* format : {"xml", "CSV", "jsonl", "csv%00"}) {
    auto bad = Do("GET", std::string("/qa/export?format=") + format);
    EXPECT_EQ(bad.code, 400) << format;
    EXPECT_EQ(bad.body, "unknown export format (want format=csv or format=json)\n") << format;
    EXPECT_FALSE(bad.HasField("Content-Disposition")) << format;
  }
  for (const char* method : {"POST", "get", "PUT"}) {
    auto r = Do(method, "/qa/export");
    EXPECT_EQ(r.code, 405) << method;
    EXPECT_EQ(r.body, "method not allowed\n") << method;
  }

  // A store that fails before anything was sent: 500 with its error.
  Sql("DROP TABLE qa_pairs");
  auto failed = Do("GET", "/qa/export");
  EXPECT_EQ(failed.code, 500);
  EXPECT_NE(failed.body.find("qa_pairs"), std::string::npos) << failed.body;
  EXPECT_FALSE(failed.HasField("Content-Disposition"));
}

// Reads from `fd` until the reply's head and some of its body are in `got`;
// false when that does not come within 10 seconds.
bool readSomeBody(int fd, std::string* got) {
  auto until = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (got->find("\r\n\r\n") == std::string::npos ||
         got->size() < got->find("\r\n\r\n") + 4 + 1000) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A base far larger than every socket buffer between the database and the
// client (40,000 pairs of 1 KB): a download of it cannot finish while its
// client does not read.
class QAExportLarge : public QAPages {
 protected:
  void SetUp() override {
    QAPages::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO qa_pairs(question, answer) SELECT 'q' || i, repeat('a', 1000) "
        "FROM generate_series(1, 40000) i");
  }
  // A client that has the head and the first bytes of a download, and reads
  // no further (its receive buffer kept small).
  std::unique_ptr<http::testing::Conn> stalledDownload(std::string* got) {
    auto c = std::make_unique<http::testing::Conn>(server_->BoundPort());
    int small = 16 << 10;
    setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_TRUE(c->Send("GET /qa/export HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(readSomeBody(c->fd(), got));
    return c;
  }
  int activeCopies() {
    return std::stoi(Admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                           schema_ + "' AND state = 'active' AND query LIKE 'COPY%'"));
  }
};

// A download that fails after bytes went out is cut off (no closing chunk,
// the connection closed); one whose client goes away ends its export. Either
// way the service answers on.
TEST_F(QAExportLarge, ADownloadCutOffMidwayNeverLooksComplete) {
  struct Case {
    const char* name;
    bool client_leaves;  // else the database ends the export's session
  } cases[] = {{"the store fails", false}, {"the client leaves", true}};
  for (const auto& c : cases) {
    std::string got;
    auto conn = stalledDownload(&got);
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(activeCopies(), 1) << c.name;
    if (c.client_leaves) {
      conn.reset();
    } else {
      EXPECT_EQ(Admin("SELECT bool_and(pg_terminate_backend(pid)) FROM pg_stat_activity "
                      "WHERE application_name = '" +
                      schema_ + "' AND query LIKE 'COPY%'"),
                "t");
      got += conn->ReadAll(20s);
      EXPECT_TRUE(conn->Closed()) << c.name;
      EXPECT_LT(got.size(), 40000u * 1000) << c.name;
      EXPECT_NE(got.substr(got.size() - 5), "0\r\n\r\n") << c.name;
    }
    EXPECT_TRUE(Eventually([&] { return activeCopies() == 0; }, 20s)) << c.name;
    EXPECT_EQ(Do("GET", "/qa?search=q39999").code, 200) << c.name;
  }
  // The whole download still works afterwards.
  auto whole = Do("GET", "/qa/export?search=q3999");  // q3999, q39990..q39999
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.body, exportedByStore(schema_, models::TransferFormat::kCsv, "q3999"));
}

// Each export holds a database connection: at most half the pool's (here
// 2 of 4) run at once, the next is refused, and the pages are served.
TEST_F(QAExportLarge, ExportsAtOnceAreBounded) {
  std::string got1, got2;
  auto first = stalledDownload(&got1);
  auto second = stalledDownload(&got2);
  auto refused = Do("GET", "/qa/export?format=json");
  EXPECT_EQ(refused.code, 503);
  EXPECT_EQ(refused.body, "too many exports in progress, try again shortly\n");
  EXPECT_EQ(refused.Field("Retry-After"), "10");
  EXPECT_EQ(Do("GET", "/qa").code, 200);
  first.reset();
  EXPECT_TRUE(Eventually([&] { return Do("GET", "/qa/export?search=q1x").code == 200; }, 20s));
  second.reset();
  EXPECT_TRUE(Eventually([&] { return activeCopies() == 0; }, 20s));
}

}  // namespace
}  // namespace veldrin::testpg
