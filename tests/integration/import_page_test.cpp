// The import page against the service as a user runs it: uploads that
// import, check or are refused, with their reports; uploads that cannot be
// used; the page closed to the signed-out once accounts exist and its form
// token checked before the file is read; a client that leaves mid-upload.
#include <string>
#include <vector>

#include "tests/integration/service_fixture.hpp"

namespace veldrin::testing {
namespace {

constexpr const char* kBoundary = "----form-boundary-7MA4YWxkTrZu0gW";

struct Part {
  Part(std::string n, std::string b, std::string f = "", std::string t = "")
      : name(std::move(n)), body(std::move(b)), filename(std::move(f)), type(std::move(t)) {}
  std::string name;
  std::string body;
  std::string filename;  // a file part when not empty
  std::string type;      // the part's Content-Type, when not empty
};

std::string multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
           "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.type.empty()) out += "Content-Type: " + p.type + "\r\n";
    out += "\r\n" + p.body + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

const std::string kType = std::string("multipart/form-data; boundary=") + kBoundary;

class ImportPage : public ServiceTest {
 protected:
  http::testing::RawReply Upload(const std::vector<Part>& parts, const std::string& fields = "") {
    return Send("POST", "/qa/import", fields, kType, multipart(parts));
  }
  std::string Pairs() {
    return Query(
        "SELECT coalesce(string_agg(question || '=' || answer, ';' ORDER BY id), '') "
        "FROM qa_pairs");
  }
};

TEST_F(ImportPage, ImportsChecksAndReports) {
  Start();
  auto form = Send("GET", "/qa/import");
  EXPECT_EQ(form.code, 200);
  EXPECT_NE(form.body.find("enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(form.body.find("<title>Import pairs"), std::string::npos);

  const std::string csv = "\xef\xbb\xbfquestion,answer\r\nq1,a1\r\n\"q, two\",\"a\r\n2\"\r\n";
  // Only checking writes nothing; the choices come back as made.
  auto dry = Upload({{"on_duplicate", "update"},
                     {"dry_run", "1"},
                     {"file", csv, "C:\\Users\\me\\kb.csv", "application/vnd.ms-excel"}});
  EXPECT_EQ(dry.code, 200);
  EXPECT_NE(dry.body.find("added 2, updated 0, skipped 0 duplicates, 0 invalid"), std::string::npos)
      << dry.body;
  EXPECT_NE(dry.body.find("Checked: nothing was written"), std::string::npos);
  EXPECT_NE(dry.body.find("value=\"update\" checked"), std::string::npos);
  EXPECT_EQ(Pairs(), "");

  auto done = Upload({{"file", csv, "kb.csv", "text/csv"}});
  EXPECT_EQ(done.code, 200) << done.body;
  EXPECT_NE(done.body.find("added 2, updated 0, skipped 0 duplicates, 0 invalid"),
            std::string::npos);
  EXPECT_NE(done.body.find("href=\"/qa\">See the pairs"), std::string::npos);
  EXPECT_EQ(Pairs(), "q1=a1;q, two=a\r\n2");

  // JSON Lines told by the part's type; the choice after the file counts too.
  auto updated = Upload(
      {{"file", "{\"question\":\"q1\",\"answer\":\"new\"}\n", "upload", "application/x-ndjson"},
       {"on_duplicate", "update"}});
  EXPECT_EQ(updated.code, 200) << updated.body;
  EXPECT_NE(updated.body.find("added 0, updated 1, skipped 0 duplicates, 0 invalid"),
            std::string::npos);
  EXPECT_EQ(Pairs(), "q1=new;q, two=a\r\n2");

  // Bad records refuse the import unless asked to import the rest; each is
  // listed with its file and line, the file's name escaped.
  const std::string bad = "question,answer\nq3,a3\n,no question\n";
  auto refused = Upload({{"file", bad, "<bad>&.csv"}});
  EXPECT_EQ(refused.code, 400);
  EXPECT_NE(refused.body.find("&lt;bad&gt;&amp;.csv: line 3, column 1: the question is empty"),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("nothing was written"), std::string::npos);
  EXPECT_EQ(Count("qa_pairs"), 2);
  auto rest = Upload({{"skip_invalid", "1"}, {"file", bad, "bad.csv"}});
  EXPECT_EQ(rest.code, 200);
  EXPECT_NE(rest.body.find("added 1, updated 0, skipped 0 duplicates, 1 invalid"),
            std::string::npos);
  EXPECT_EQ(Count("qa_pairs"), 3);
}

TEST_F(ImportPage, UnusableUploadsAre400AndWriteNothing) {
  Start();
  const std::string csv = "question,answer\nq,a\n";
  struct Case {
    std::string what;
    std::string type;
    std::string body;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"not multipart", "application/x-www-form-urlencoded", "file=x",
       "The upload is not a form with a file (multipart/form-data)."},
      {"no file part", kType, multipart({{"on_duplicate", "skip"}}), "Choose a file to import."},
      {"no file chosen", kType, multipart({{"file", "", "", "application/octet-stream"}}),
       "Choose a file to import."},
      {"unknown format", kType, multipart({{"file", csv, "notes.txt", "text/plain"}}),
       "Cannot tell the format of &#34;notes.txt&#34;: name the file .csv, .json or .jsonl."},
      {"bad choice", kType, multipart({{"on_duplicate", "merge"}, {"file", csv, "a.csv"}}),
       "Choose what to do with a question already there: skip, update or add."},
      {"two files", kType, multipart({{"file", csv, "a.csv"}, {"file", csv, "b.csv"}}),
       "Send one file at a time."},
      {"cut short", kType,
       std::string("--") + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\n" + csv,
       "The upload could not be read"},
  };
  for (const Case& c : cases) {
    auto r = Send("POST", "/qa/import", "", c.type, c.body);
    EXPECT_EQ(r.code, 400) << c.what;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.what << "\n" << r.body;
    EXPECT_EQ(Count("qa_pairs"), 0) << c.what;
  }
  // A client that goes away in the middle of its upload: nothing written.
  std::string big = "question,answer\n";
  for (int i = 0; i < 20000; i++) big += "question " + std::to_string(i) + ",answer\n";
  std::string body = multipart({{"file", big, "big.csv"}});
  {
    http::testing::Conn c(port_);
    ASSERT_TRUE(c.Ok());
    c.Send("POST /qa/import HTTP/1.1\r\nHost: " + Self() + "\r\nContent-Type: " + kType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body.substr(0, body.size() / 2));
  }
  ExpectServing("a client left mid-upload");
  EXPECT_EQ(Count("qa_pairs"), 0);
  // The whole of it goes in, once the service has seen the first client go
  // and let its import's place go (until then: 503, another import).
  http::testing::RawReply r;
  ASSERT_TRUE(testpg::Eventually([&] {
    r = Send("POST", "/qa/import", "", kType, body);
    return r.code != 503;
  }));
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(Count("qa_pairs"), 20000);
}

// Each import holds a connection while its file arrives: with a pool of 4,
// one at a time; the next is told to come back, and the pages go on.
TEST_F(ImportPage, ImportsAtOnceAreBoundedByThePool) {
  Start({{"DATABASE_URL", dsn_ + "&pool_max_conns=4"}});
  std::string body = multipart({{"file", "question,answer\nq,a\n", "a.csv"}});
  size_t cut = body.find("q,a");
  http::testing::Conn first(port_);
  ASSERT_TRUE(first.Ok());
  first.Send("POST /qa/import HTTP/1.1\r\nHost: " + Self() + "\r\nContent-Type: " + kType +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body.substr(0, cut));
  // The first import has begun: its COPY is open on the server.
  ASSERT_TRUE(testpg::Eventually([&] {
    return Query("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_ +
                 "' AND query LIKE 'COPY import_rows%'") == "1";
  }));
  auto second = Upload({{"file", "question,answer\nq2,a\n", "b.csv"}});
  EXPECT_EQ(second.code, 503);
  EXPECT_EQ(second.Field("Retry-After"), "30");
  EXPECT_NE(second.body.find("Another import is in progress"), std::string::npos);
  EXPECT_EQ(Send("GET", "/qa").code, 200);
  first.Send(body.substr(cut));
  auto r = first.ReadReply(false, std::chrono::seconds(30));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(Upload({{"file", "question,answer\nq2,a\n", "b.csv"}}).code, 200);
  EXPECT_EQ(Count("qa_pairs"), 2);
}

TEST_F(ImportPage, ClosedToTheSignedOutAndTokenCheckedFirst) {
  Start();
  AddAccount("ada", "correct horse battery");
  const std::string csv = "question,answer\nq,a\n";
  auto get = Send("GET", "/qa/import");
  EXPECT_EQ(get.code, 303);
  EXPECT_EQ(get.Field("Location"), "/signin?next=/qa/import");
  EXPECT_EQ(Upload({{"file", csv, "a.csv"}}).code, 403);

  Session s = SignInAs("ada", "correct horse battery");
  auto page = Send("GET", "/qa/import", s.Cookie());
  EXPECT_EQ(page.code, 200);
  // The token is the form's first field.
  size_t token = page.body.find("name=\"csrf_token\"");
  EXPECT_NE(token, std::string::npos);
  EXPECT_LT(token, page.body.find("name=\"file\""));
  EXPECT_EQ(Upload({{"file", csv, "a.csv"}}, s.Cookie()).code, 403);
  EXPECT_EQ(Upload({{"csrf_token", std::string(64, '0')}, {"file", csv, "a.csv"}}, s.Cookie()).code,
            403);
  EXPECT_EQ(Count("qa_pairs"), 0);
  auto ok = Upload({{"csrf_token", s.form_token}, {"file", csv, "a.csv"}}, s.Cookie());
  EXPECT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(Count("qa_pairs"), 1);
}

}  // namespace
}  // namespace veldrin::testing
