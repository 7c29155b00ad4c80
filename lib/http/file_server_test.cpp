/*
 * Drives the static-file route through its public handlers and checks status, header fields and
 * body byte by byte, along with the type lookup and content sniffing it relies on. Most tests
 * build a small tree on disk with put and mkdir, push a made-up request through run, and compare
 * the recorded Reply with a table of cases. Files get a fixed modification time, so the
 * conditional requests can be tested one second to either side of it. Multipart bodies are taken
 * apart by parseParts, which checks the framing as it goes. The last test serves a file of several
 * megabytes over a real connection, where consecutive replies must also be framed correctly.
 */
#include "lib/http/file_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "lib/http/http_date.hpp"
#include "lib/http/mime.hpp"
#include "lib/http/recorder.hpp"
#include "lib/http/server.hpp"
#include "lib/http/sniff.hpp"
#include "lib/http/test_client.hpp"

namespace veldrin::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The date put and mkdir give unless told otherwise. HTTP dates count whole seconds, so kMod - 1
// and kMod + 1 are the nearest dates a header can tell apart from it. kModText is the same instant
// spelled out by hand rather than by FormatHTTPDate, so the two constants must be changed
// together.
constexpr int64_t kMod = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kModText = "Tue, 14 Nov 2023 22:13:20 GMT";

// The byte at offset i is 'a' + i % 26, so offset 90 holds 'm' (90 % 26 = 12). The pattern repeats
// every 26 bytes: a slice that is off by exactly 26 looks the same, so tests check Content-Range
// as well as the data.
std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; i++) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Filled by position in run, so the order of the members matters. Get gives "" for a field that is
// not there; a test that must tell absent from empty asks head.Has instead.
struct Reply {
  int code = 0;
  Header head;  // the fields as they stood when the status was written
  std::string body;
  int write_header_calls = 0;
  std::string Get(std::string_view name) const { return std::string(head.Get(name)); }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Plays one request without a socket. The recorder is read straight after Serve, so the handler's
// coroutine must have finished by the time Serve returns. What the reply needs is gathered into a
// Reply because the recorder ends with this function.
Reply run(const Handler& h, const std::string& method, const std::string& target,
          const Fields& fields = {}) {
  Request req = NewRequest(method, target);
  for (const auto& [k, v] : fields) req.Headers.Add(k, v);
  ResponseRecorder w;
  Serve(h, w, req);
  return {w.Code, w.Sent, w.Body, w.WriteHeaderCalls};
}

// Sets access and modification time with zero nanoseconds, so the file's time is exactly a second
// an HTTP date can name. For a symbolic link the link itself is dated, not its target. ASSERT_EQ
// leaves only this function, which is why it returns void; the calling test runs on but is marked
// as failed.
void setTime(const std::string& path, int64_t mtime) {
  timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A scratch tree: <tmp>/root is served under "/static/", <tmp> itself holds
// what must stay out of reach.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veldrin-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directories(root_);
    // The prefix ends in a slash, so what reaches the file server has no leading one:
    // "/static/css/site.css" arrives as "css/site.css", and "/static/" as the empty path that
    // names the root.
    handler_ = StripPrefix("/static/", FileServer(root_));
  }
  // Removes the root and whatever a test placed beside it. A file set to mode 0 goes too, since
  // deleting needs rights on the directory and not on the file.
  void TearDown() override { fs::remove_all(base_); }

  // Writes a file below the root (directories made as needed), dated kMod.
  void put(const std::string& rel, const std::string& content, int64_t mtime = kMod) {
    std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // date has to be set after that, because a later write would move the modification time to
    // now.
    std::ofstream(path, std::ios::binary) << content;
    setTime(path, mtime);
  }
  // Only the last directory of the path is dated; parents made on the way keep the current time.
  // Adding an entry later changes the directory's time again, so a test that checks a listing's
  // date sets it once the directory is filled.
  void mkdir(const std::string& rel, int64_t mtime = kMod) {
    fs::create_directories(root_ + "/" + rel);
    setTime(root_ + "/" + rel, mtime);
  }
  Reply get(const std::string& target, const Fields& fields = {}) {
    return run(handler_, "GET", target, fields);
  }

  std::string base_, root_;
  Handler handler_;
};

// The text is given without the newline that ends every plain error body. Failures are reported at
// the lines in here, so callers looping over cases set a SCOPED_TRACE to show which case it was.
void expectPlainError(const Reply& r, int code, const std::string& text) {
  EXPECT_EQ(r.code, code);
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
}

// --- paths: redirects and errors ------------------------------------------------

TEST_F(FileServerTest, BareRedirectsKeepTheQuery) {
  put("index.html", "<p>home</p>");
  put("sub/index.html", "<p>sub</p>");
  put("app.js", "let x;");
  mkdir("css");
  mkdir("a dir");
  mkdir("c:d");
  // The locations are relative and the client resolves them against the full URL, so the file
  // server need not know which prefix was stripped. From "/static/css", "css/" leads to
  // "/static/css/"; from "/static/app.js/", "../app.js" leads to "/static/app.js".
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/static/index.html", "./"},
      {"GET", "/static/sub/index.html?x=1", "./?x=1"},
      {"GET", "/static/missing/index.html", "./"},  // answered before looking at the disk
      {"GET", "/static/css", "css/"},
      {"GET", "/static/css?v=2", "css/?v=2"},
      {"POST", "/static/css", "css/"},
      {"GET", "/static/app.js/", "../app.js"},
      {"GET", "/static/app.js/?v=1", "../app.js?v=1"},
      {"GET", "/static/a%20dir", "a%20dir/"},
      {"GET", "/static/c:d", "./c:d/"},  // a colon must not read as a scheme
      {"GET", "/static/css?", "css/"},   // an empty query adds no "?"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = run(handler_, c.method, c.target);
    EXPECT_EQ(r.code, 301);
    EXPECT_EQ(r.Get("Location"), c.location);
    // No type and no body is what makes the redirect bare: a Location and nothing for a client to
    // show.
    EXPECT_FALSE(r.head.Has("Content-Type"));
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(FileServerTest, FailuresArePlainErrors) {
  put("app.js", "let x;");
  // Lies next to the root, not in it. "/static/..%2Fsecret.txt" decodes to "../secret.txt", which
  // cleans to "secret.txt" below the root, where there is no such file. A path that did climb out
  // would find this one and answer 200 instead of 404.
  std::ofstream(base_ + "/secret.txt") << "outside";
  // The long name shows the fallback: 300 bytes are more than common file systems take for one
  // name, and that error is neither "missing" nor "denied", so it ends as 500. "/static" fails
  // earlier, in the stripper, because the prefix includes the final slash.
  struct Case {
    std::string target;
    int code;
    std::string text;
  } cases[] = {
      {"/static/missing.png", 404, "404 page not found"},
      {"/static/app.js/x", 404, "404 page not found"},  // a file used as a directory
      {"/static/nodir/x.css", 404, "404 page not found"},
      {"/st%61tic/app.js", 404, "404 page not found"},  // the prefix spelled with escapes
      {"/other/app.js", 404, "404 page not found"},     // no prefix at all
      {"/static", 404, "404 page not found"},
      {"/static/a%00b", 404, "404 page not found"},            // no file name holds a NUL
      {"/static/..%2Fsecret.txt", 404, "404 page not found"},  // ".." stays inside the root
      {"/static/%2E%2E/%2E%2E/secret.txt", 404, "404 page not found"},
      {"/static/" + std::string(300, 'n'), 500, "500 Internal Server Error"},  // name too long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    expectPlainError(get(c.target), c.code, c.text);
  }
}

TEST_F(FileServerTest, AccessDeniedIs403) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  put("locked.css", "x");
  // Mode 0 shuts out the file's owner as well, so opening it fails although the test created it.
  // The superuser is not held back by the mode, hence the skip above.
  chmod((root_ + "/locked.css").c_str(), 0);
  expectPlainError(get("/static/locked.css"), 403, "403 Forbidden");
}

TEST_F(FileServerTest, RootThatIsAFileOrMissing) {
  std::ofstream(base_ + "/plain") << "not a directory";
  Handler on_file = StripPrefix("/static/", FileServer(base_ + "/plain"));
  // The stripped path is empty and names the root itself. Any other file asked for with a trailing
  // slash is redirected to "../name", but the root has no name to send the client to, so this is a
  // 500 with a text of its own. The next request goes through the file as if it were a directory
  // and gets the usual 404.
  expectPlainError(run(on_file, "GET", "/static/"), 500,
                   "http: attempting to traverse a non-directory");
  expectPlainError(run(on_file, "GET", "/static/x.css"), 404, "404 page not found");

  Handler missing = StripPrefix("/static/", FileServer(base_ + "/nowhere"));
  expectPlainError(run(missing, "GET", "/static/"), 404, "404 page not found");
  expectPlainError(run(missing, "GET", "/static/site.css"), 404, "404 page not found");
}

TEST_F(FileServerTest, FifoIsRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here. If the server opened it that way, this test would hang rather than fail.
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  // No extension: the content would be sniffed, but a pipe cannot go back.
  expectPlainError(get("/static/pipe"), 500, "seeker can't seek");
}

// --- the prefix stripper ----------------------------------------------------------

TEST(StripPrefix, HandsOnACopyWithThePrefixRemoved) {
  // "path" is the decoded form and "raw" the escaped one, both without the prefix. In "a%2Fb" they
  // differ in meaning: decoded it looks like two path elements, and only the raw form still shows
  // that the slash was escaped.
  struct Case {
    std::string target, path, raw;
  } cases[] = {
      {"/static/css/site.css", "css/site.css", "css/site.css"},
      {"/static/", "", ""},
      {"/static/a%20b.css", "a b.css", "a%20b.css"},
      {"/static/a%2Fb", "a/b", "a%2Fb"},  // a raw form of its own is stripped too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The marker is needed because one case expects an empty path: starting from "", a handler
    // that was never called would pass it.
    std::string seen_path = "<not called>", seen_raw;
    // The captures belong to the lambda object and not to the coroutine's frame, so that object
    // must outlive the call. The handler built in the Serve call below is a temporary that lasts
    // until Serve has returned.
    Handler inner = [&](ResponseWriter& w, Request& r) -> Task<void> {
      seen_path = r.Path;
      seen_raw = r.RawPath;
      co_return;
    };
    Request req = NewRequest("GET", c.target + "?q=1");
    // Taken before the call so that any change the stripper made to the caller's request would
    // show up in the comparison below.
    Request before = req;
    ResponseRecorder w;
    Serve(StripPrefix("/static/", inner), w, req);
    EXPECT_EQ(seen_path, c.path);
    EXPECT_EQ(seen_raw, c.raw);
    EXPECT_EQ(req.Path, before.Path);  // the request itself is left as it came
    EXPECT_EQ(req.RawPath, before.RawPath);
    EXPECT_EQ(req.RawQuery, "q=1");
  }
}

// --- index files and listings -----------------------------------------------------

TEST_F(FileServerTest, DirectoryServesItsIndexOrAListing) {
  put("index.html", "<p>home</p>");
  put("sub/b.txt", "b");
  mkdir("sub/index.html/inner");  // an index that is a directory is no index
  // The root directory was never dated and carries the current time, so kModText in this reply can
  // only come from index.html. The type likewise follows from the file's extension.
  Reply home = get("/static/");
  EXPECT_EQ(home.code, 200);
  EXPECT_EQ(home.body, "<p>home</p>");
  EXPECT_EQ(home.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(home.Get("Last-Modified"), kModText);

  Reply sub = get("/static/sub/");
  EXPECT_EQ(sub.code, 200);
  EXPECT_NE(sub.body.find("<a href=\"b.txt\">b.txt</a>\n"), std::string::npos) << sub.body;
  EXPECT_NE(sub.body.find("<a href=\"index.html/\">index.html/</a>\n"), std::string::npos);
}

TEST_F(FileServerTest, ListingIsSortedByBytesAndEscaped) {
  // Each name tests one rule. Byte order puts "." before capitals and capitals before small
  // letters. In a link, space, "?", "#", quotes and angle brackets are percent-escaped; "&" may
  // stand in a path, so it is only HTML-escaped, to "&amp;". The visible text is HTML-escaped and
  // nothing more. "t:u" gets "./" in front so that "t" is not read as a scheme.
  put("list/b.txt", "");
  put("list/A.txt", "");
  put("list/.hidden", "");
  put("list/x&y.txt", "");
  put("list/a b?#.txt", "");
  put("list/q\"<'>.txt", "");
  put("list/t:u", "");
  mkdir("list/img");
  fs::create_symlink("img", root_ + "/list/link");  // a link is listed as itself
  // Must come after the last entry is made: every file, directory or link added above moved the
  // directory's time to now, and the Last-Modified check below needs kMod.
  setTime(root_ + "/list", kMod);

  Reply r = get("/static/list/");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Get("Last-Modified"), kModText);
  EXPECT_EQ(r.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"A.txt\">A.txt</a>\n"
            "<a href=\"a%20b%3F%23.txt\">a b?#.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"img/\">img/</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"q%22%3C%27%3E.txt\">q&#34;&lt;&#39;&gt;.txt</a>\n"
            "<a href=\"./t:u\">t:u</a>\n"
            "<a href=\"x&amp;y.txt\">x&amp;y.txt</a>\n"
            "</pre>\n");

  // Not changed since: 304, before any Last-Modified is set.
  Reply same = get("/static/list/", {{"If-Modified-Since", kModText}});
  EXPECT_EQ(same.code, 304);
  EXPECT_FALSE(same.head.Has("Last-Modified"));
  EXPECT_EQ(same.body, "");
  // The directory is one second newer than the date the client names, so the listing is sent in
  // full.
  EXPECT_EQ(get("/static/list/", {{"If-Modified-Since", FormatHTTPDate(kMod - 1)}}).code, 200);
  // Only GET and HEAD are conditional on it.
  EXPECT_EQ(run(handler_, "POST", "/static/list/", {{"If-Modified-Since", kModText}}).code, 200);
}

// --- content types -------------------------------------------------------------------

TEST_F(FileServerTest, TypeByExtensionThenByContent) {
  // "photo.PNG" holds plain text and is still image/png, since a known extension settles the type
  // without a look at the content. Files without an extension are sniffed, and so is "trail.",
  // whose extension is a lone "." that has no type.
  struct Case {
    std::string file, target, content, type;
  } cases[] = {
      {"a b.css", "/static/a%20b.css", "body{}", "text/css; charset=utf-8"},
      {"photo.PNG", "/static/photo.PNG", "not really a png", "image/png"},
      {"app.Js", "/static/app.Js", "let x;", "text/javascript; charset=utf-8"},
      {"doc", "/static/doc", "%PDF-1.7\n\x01\x02", "application/pdf"},
      {"notes", "/static/notes", "just some words\n", "text/plain; charset=utf-8"},
      {"page", "/static/page", "\n  <HTML><body>", "text/html; charset=utf-8"},
      {"blob", "/static/blob", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"image", "/static/image", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"empty", "/static/empty", "", "text/plain; charset=utf-8"},
      {"trail.", "/static/trail.", "words", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    put(c.file, c.content);
    Reply r = get(c.target);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.Get("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.content);  // sniffing went back to the start
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(c.content.size()));
    EXPECT_EQ(r.Get("Accept-Ranges"), "bytes");
  }
}

TEST(Sniff, FollowsTheStandardsTables) {
  // Takes ints because values such as 0xfe do not fit a signed char, and a braced list of char
  // would reject them as narrowing.
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
  };
  // Where the data has a zero byte inside a literal, the string is built with an explicit length,
  // since it would otherwise end at that byte. The literal before "AVI LIST" is split because "A"
  // is a hex digit and would be read as part of the \x40 escape. The last case puts its zero byte
  // at offset 512, just behind the 512 bytes that are looked at; one place earlier it would make
  // the data binary.
  struct Case {
    std::string data, type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain text\r\n\tmore", "text/plain; charset=utf-8"},
      {" \t\n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HeAd ", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" needs a space or ">" after it
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"  <?xml version", "text/xml; charset=utf-8"},
      {" %PDF-", "text/plain; charset=utf-8"},  // no leading blanks for PDF
      {"%!PS-Adobe-3.0", "application/postscript"},
      {bytes({0xfe, 0xff, 0, 'a'}), "text/plain; charset=utf-16be"},
      {bytes({0xff, 0xfe, 'a', 0}), "text/plain; charset=utf-16le"},
      {bytes({0xef, 0xbb, 0xbf, 'h', 'i'}), "text/plain; charset=utf-8"},
      {bytes({0, 0, 1, 0, 1}), "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {bytes({0xff, 0xd8, 0xff, 0xe0}), "image/jpeg"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\0\x02", 6), "application/ogg"},
      {"RIFF\x10\x20\x30\x40WAVEfmt ", "audio/wave"},
      {"RIFF\x10\x20\x30\x40"
       "AVI LIST",
       "video/avi"},
      {bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2',
              0, 0, 0, 0,    'i', 's', 'o', 'm', 'm', 'p', '4', '1'}),
       "video/mp4"},
      {bytes(
           {0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 0, 0, 'm', 'p', '4', '1'}),
       "video/mp4"},  // "mp4" among the compatible brands
      {bytes(
           {0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 0, 0, 'q', 't', ' ', ' '}),
       "application/octet-stream"},
      {bytes({0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82, 0x84, 'w', 'e', 'b',
              'm'}),
       "video/webm"},
      {bytes({0x1f, 0x8b, 0x08, 0}), "application/x-gzip"},
      {"PK\x03\x04rest", "application/zip"},
      {std::string("Rar!\x1a\x07\x00", 7), "application/x-rar-compressed"},
      {bytes({'a', 'b', 0x1b, 'c'}), "text/plain; charset=utf-8"},  // ESC is no binary byte
      {bytes({'a', 'b', 0x0b, 'c'}), "application/octet-stream"},
      {std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},  // past 512
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.type) << ::testing::PrintToString(c.data);
  }
}

TEST(Mime, HostTableLiesOverTheBuiltIns) {
  char tmpl[] = "/tmp/veldrin-mime-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // mkstemp is used for its unique name; the file is written below through a stream that opens it
  // again by that name.
  close(fd);
  // The temporary stream closes with this statement, so LoadFile finds the complete text. The
  // lines cover tabs and repeated blanks between words, several extensions for one type, a comment
  // after the entries, a type without a slash, and a type that lists no extension.
  std::ofstream(tmpl) << "# comment line\n"
                         "text/x-foo\t\tfoo\n"
                         "application/x-bar bar BAZ # trailing comment ext\n"
                         "text/plain js txt\n"
                         "image/x-png png\n"
                         "text/x-set; charset=latin1 set\n"
                         "nonsense notype\n"
                         "lonelytype\n";
  // A table of its own, so what is loaded here stays out of the process-wide one behind
  // TypeByExtension.
  TypeTable t = BuiltinTypes();
  ASSERT_TRUE(t.LoadFile(tmpl));
  // The lookups below work from the loaded table, so the file can go before they run.
  unlink(tmpl);
  struct Case {
    std::string ext, type;
  } cases[] = {
      {".foo", "text/x-foo; charset=utf-8"},  // text without a charset gets utf-8
      {".FOO", "text/x-foo; charset=utf-8"},
      {".bar", "application/x-bar"},
      {".BAZ", "application/x-bar"},
      {".baz", "application/x-bar"},
      {".comment", ""},
      {".ext", ""},
      {".js", "text/javascript; charset=utf-8"},  // plain text for scripts is skipped
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/x-png"},  // the host overrides the built-in table
      {".PNG", "image/x-png"},
      {".notype", ""},
      {".css", "text/css; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {"", ""},
  };
  // A lookup in another case still finds its entry, whichever side has the capitals: "BAZ" in the
  // file answers ".baz", and "foo" answers ".FOO". An unknown extension gives "" and not an error.
  for (const Case& c : cases) EXPECT_EQ(t.Lookup(c.ext), c.type) << c.ext;
  EXPECT_FALSE(t.LoadFile("/nonexistent/mime.types"));

  // The process-wide table: built-ins as the host leaves them.
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  // Still image/png, although the table loaded above maps png to image/x-png.
  EXPECT_EQ(TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(""), "");

  // The extension runs from the last dot of the last path element and includes the dot. In
  // "a.d/file" the dot belongs to the directory, so there is none.
  EXPECT_EQ(FileExtension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(FileExtension("a.d/file"), "");
  EXPECT_EQ(FileExtension(".bashrc"), ".bashrc");
  EXPECT_EQ(FileExtension("x."), ".");
}

// --- ranges --------------------------------------------------------------------------

TEST_F(FileServerTest, SingleRangesAndTheirRefusals) {
  const std::string data = hundredBytes();
  put("h.txt", data);
  struct Case {
    std::string range;
    int code;
    std::string content_range, body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", data.substr(0, 10)},
      {"bytes=-10", 206, "bytes 90-99/100", data.substr(90)},
      {"bytes=90-", 206, "bytes 90-99/100", data.substr(90)},
      {"bytes=95-500", 206, "bytes 95-99/100", data.substr(95)},
      {"bytes=-500", 206, "bytes 0-99/100", data},
      {"bytes=99-99", 206, "bytes 99-99/100", data.substr(99)},
      {"bytes= 5-6 ,", 206, "bytes 5-6/100", data.substr(5, 2)},
      {"Bytes=0-0", 206, "bytes 0-0/100", data.substr(0, 1)},
      {"bytes=200-,0-0", 206, "bytes 0-0/100", data.substr(0, 1)},  // the part past the end drops
      {"bytes=200-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=100-100", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"lines=1-2", 416, "", "invalid range\n"},
      {"bytes=5-1", 416, "", "invalid range\n"},
      {"bytes=x-1", 416, "", "invalid range\n"},
      {"bytes=-", 416, "", "invalid range\n"},
      {"bytes=1-2-3", 416, "", "invalid range\n"},
      {"bytes=+1-2", 416, "", "invalid range\n"},
      {"bytes=0-9,x", 416, "", "invalid range\n"},
      {"bytes=99999999999999999999-", 416, "", "invalid range\n"},
      {"bytes 0-9", 416, "", "invalid range\n"},
      {"bytes=", 200, "", data},           // no range at all
      {"bytes=0-99,0-99", 200, "", data},  // more than the file: ignored
      {"bytes=0-60,50-99", 200, "", data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = get("/static/h.txt", {{"Range", c.range}});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.Get("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Get("Last-Modified"), kModText);  // 416 replies keep it too
    if (c.code != 416) {
      EXPECT_EQ(r.Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(r.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
      // The file's own length must not be announced for a reply whose body is the error text.
      EXPECT_EQ(r.Get("Content-Length"), "");
    }
  }
}

TEST_F(FileServerTest, EmptyFileIgnoresRanges) {
  put("empty.txt", "");
  // Each of these parses but can select nothing in a file of no bytes. A 416 would punish a client
  // that routinely asks for "bytes=0-", so the empty file is sent with 200.
  for (std::string range : {"bytes=200-", "bytes=0-", "bytes=-10", "bytes=0-0,5-9"}) {
    SCOPED_TRACE(range);
    Reply r = get("/static/empty.txt", {{"Range", range}});
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Get("Content-Length"), "0");
    EXPECT_FALSE(r.head.Has("Content-Range"));
  }
  // Being empty excuses a range that cannot be met, not one that cannot be read: the header is
  // still parsed.
  EXPECT_EQ(get("/static/empty.txt", {{"Range", "lines=1-2"}}).code, 416);
}

struct Part {
  std::string content_range, content_type, data;
};

// Splits a multipart/byteranges body, checking its framing on the way.
std::vector<Part> parseParts(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  // The first boundary stands at the very start of the body, with no line end before it. From then
  // on the line end in front of the dashes belongs to the boundary, so it must not be counted as
  // part data.
  const std::string open = "--" + boundary + "\r\n";
  const std::string next = "\r\n--" + boundary;
  if (body.compare(0, open.size(), open) != 0) {
    ADD_FAILURE() << "body does not open with the boundary";
    return parts;
  }
  size_t pos = open.size();
  for (;;) {
    size_t end = body.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "part without a blank line";
      return parts;
    }
    Part p;
    // Leaves out the blank line, so the last field has no line end of its own; that is why the
    // loop below treats a failed search for one as the end of the head.
    std::string head = body.substr(pos, end - pos);
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      if (line.rfind("Content-Range: ", 0) == 0) {
        p.content_range = line.substr(15);
      } else if (line.rfind("Content-Type: ", 0) == 0) {
        p.content_type = line.substr(14);
      } else {
        ADD_FAILURE() << "unexpected part field: " << line;
      }
      at = eol == std::string::npos ? head.size() : eol + 2;
    }
    // The length of the data comes from the part's own Content-Range, not from a search for the
    // next boundary, because file bytes may hold anything. "bytes 20-29/100" gives 29 - 20 + 1 =
    // 10 bytes.
    long first = 0, last = 0, size = 0;
    if (sscanf(p.content_range.c_str(), "bytes %ld-%ld/%ld", &first, &last, &size) != 3) {
      ADD_FAILURE() << "bad Content-Range " << p.content_range;
      return parts;
    }
    pos = end + 4;
    // substr stops at the end of the body, so a reply cut short yields a short part and the
    // boundary check after it reports the failure. On any failure the parts read so far are
    // returned, which is why callers check the count before they index.
    p.data = body.substr(pos, static_cast<size_t>(last - first + 1));
    pos += p.data.size();
    parts.push_back(p);
    if (body.compare(pos, next.size(), next) != 0) {
      ADD_FAILURE() << "part not followed by the boundary";
      return parts;
    }
    pos += next.size();
    // Two dashes after a boundary close the body. Comparing all that is left also catches stray
    // bytes behind the final line end.
    if (body.compare(pos, 2, "--") == 0) {
      EXPECT_EQ(body.substr(pos), "--\r\n");
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "boundary not followed by a line end";
      return parts;
    }
    pos += 2;
  }
}

TEST_F(FileServerTest, SeveralRangesMakeAMultipartBody) {
  const std::string data = hundredBytes();
  put("h.txt", data);
  const std::string prefix = "multipart/byteranges; boundary=";
  // The blank after the comma is allowed, and "-5" means the last five bytes, 95 to 99.
  Reply r = get("/static/h.txt", {{"Range", "bytes=0-9, 20-29,-5"}});
  ASSERT_EQ(r.code, 206);
  std::string type = r.Get("Content-Type");
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  // The boundary must not turn up in the file's data, which a short one could do by chance.
  EXPECT_GE(boundary.size(), 16u);
  EXPECT_FALSE(r.head.Has("Content-Range"));
  // Counts boundaries and part fields as well as the 10 + 10 + 5 = 25 bytes of data.
  EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Get("Accept-Ranges"), "bytes");
  auto parts = parseParts(r.body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  const std::pair<std::string, std::string> want[] = {
      {"bytes 0-9/100", data.substr(0, 10)},
      {"bytes 20-29/100", data.substr(20, 10)},
      {"bytes 95-99/100", data.substr(95)},
  };
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(parts[i].content_range, want[i].first);
    EXPECT_EQ(parts[i].content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(parts[i].data, want[i].second);
  }

  // A fresh boundary for every reply; HEAD announces the same length.
  Reply again = get("/static/h.txt", {{"Range", "bytes=0-9, 20-29,-5"}});
  EXPECT_NE(again.Get("Content-Type"), type);
  Reply head = run(handler_, "HEAD", "/static/h.txt", {{"Range", "bytes=0-9, 20-29,-5"}});
  EXPECT_EQ(head.code, 206);
  // The HEAD reply has drawn another boundary than the first GET, so the lengths agree only as
  // long as all boundaries are equally long.
  EXPECT_EQ(head.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.body, "");
}

// --- conditional requests ---------------------------------------------------------

TEST_F(FileServerTest, ConditionalRequestsInTheStandardOrder) {
  const std::string data = hundredBytes();
  put("h.txt", data);
  const std::string same = kModText, earlier = FormatHTTPDate(kMod - 1),
                    later = FormatHTTPDate(kMod + 1);
  // If-Modified-Since gives 304 when the file is no newer than the date, so the equal and the
  // later date match and the earlier one does not. A date that cannot be read is as good as no
  // header. In the last case both headers apply: If-Unmodified-Since is looked at first and gives
  // 412, where If-None-Match alone would have given 304. A matching "*" in If-None-Match is 304
  // for GET but 412 for POST, as there is no cached copy to point a POST to.
  struct Case {
    std::string name, method;
    Fields fields;
    int code;
  } cases[] = {
      {"ims equal", "GET", {{"If-Modified-Since", same}}, 304},
      {"ims later", "GET", {{"If-Modified-Since", later}}, 304},
      {"ims one second earlier", "GET", {{"If-Modified-Since", earlier}}, 200},
      {"ims rfc850", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"ims asctime", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"ims unreadable", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"ims on head", "HEAD", {{"If-Modified-Since", same}}, 304},
      {"ims on post", "POST", {{"If-Modified-Since", same}}, 200},
      {"ius earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"ius equal", "GET", {{"If-Unmodified-Since", same}}, 200},
      {"ius unreadable", "GET", {{"If-Unmodified-Since", "soon"}}, 200},
      {"if-match star wins over ius",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}},
       200},
      {"if-match star in a list", "GET", {{"If-Match", "\"a\", W/\"b\", *"}}, 200},
      {"if-match a tag", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"if-match garbage", "GET", {{"If-Match", "abc"}}, 412},
      {"inm star", "GET", {{"If-None-Match", "*"}}, 304},
      {"inm star on post", "POST", {{"If-None-Match", "*"}}, 412},
      {"inm tag", "GET", {{"If-None-Match", "\"abc\""}}, 200},
      {"inm decides, not ims",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", same}},
       200},
      {"failed ius before inm",
       "GET",
       {{"If-None-Match", "*"}, {"If-Unmodified-Since", earlier}},
       412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = run(handler_, c.method, "/static/h.txt", c.fields);
    EXPECT_EQ(r.code, c.code);
    // A file's 304 and 412 keep the date, unlike the 304 for a listing, which goes out before the
    // date is set.
    EXPECT_EQ(r.Get("Last-Modified"), kModText);
    if (c.code == 200) {
      EXPECT_EQ(r.body, c.method == "HEAD" ? "" : data);
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.head.Has("Content-Type"));
      EXPECT_FALSE(r.head.Has("Content-Length"));
    }
  }
}

TEST_F(FileServerTest, MoreThanAHundredRangesAreIgnored) {
  const std::string data = hundredBytes();
  put("h.txt", data);
  // Builds n one-byte ranges, "0-0,1-1," and so on, starting again at 0 after 99. With n = 100
  // they add up to exactly the 100 bytes of the file, so both the count and the sum sit right at
  // what is still answered in parts.
  auto ranges = [](int n) {
    std::string h = "bytes=";
    for (int i = 0; i < n; i++)
      h += (i ? "," : "") + std::to_string(i % 100) + "-" + std::to_string(i % 100);
    return h;
  };
  Reply hundred = get("/static/h.txt", {{"Range", ranges(100)}});
  ASSERT_EQ(hundred.code, 206);
  std::string type = hundred.Get("Content-Type");
  auto parts = parseParts(hundred.body, type.substr(type.find('=') + 1));
  ASSERT_EQ(parts.size(), 100u);
  EXPECT_EQ(parts[42].data, data.substr(42, 1));

  // One more, or a head full of them, and the whole file is sent instead.
  for (int n : {101, 200000}) {
    Reply r = get("/static/h.txt", {{"Range", ranges(n)}});
    EXPECT_EQ(r.code, 200) << n;
    EXPECT_EQ(r.body, data) << n;
    EXPECT_FALSE(r.head.Has("Content-Range")) << n;
  }
  // Empty items do not count.
  EXPECT_EQ(get("/static/h.txt", {{"Range", "bytes=0-0" + std::string(150, ',') + ",5-5"}}).code,
            206);
}

TEST_F(FileServerTest, IfRangeDecidesWhetherTheRangeHolds) {
  const std::string data = hundredBytes();
  put("h.txt", data);
  // A client sends If-Range to add to a part it already holds, which works only if the file is
  // still the very same one. So a later date fails here, although If-Modified-Since would accept
  // it.
  struct Case {
    std::string if_range;
    int code;
    std::string body;
  } cases[] = {
      {kModText, 206, data.substr(0, 10)},
      {FormatHTTPDate(kMod - 1), 200, data},
      {FormatHTTPDate(kMod + 1), 200, data},  // only the exact date holds
      {"\"some-tag\"", 200, data},            // no tag of ours matches
      {"not a date", 200, data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_range);
    Reply r = get("/static/h.txt", {{"Range", "bytes=0-9"}, {"If-Range", c.if_range}});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
  }
  // An If-Range that does not hold also spares a bad Range its 416.
  EXPECT_EQ(get("/static/h.txt", {{"Range", "bytes=500-"}, {"If-Range", "\"t\""}}).code, 200);
}

TEST_F(FileServerTest, UnknownModificationTimeIsNeverCompared) {
  put("old.txt", "x", 0);  // the epoch stands for "no time"
  // Read as a real date, the epoch would be older than kModText and the reply would be 304.
  Reply r = get("/static/old.txt", {{"If-Modified-Since", kModText}});
  EXPECT_EQ(r.code, 200);
  EXPECT_FALSE(r.head.Has("Last-Modified"));
  EXPECT_EQ(get("/static/old.txt", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).code,
            200);
}

TEST_F(FileServerTest, HeadHasTheHeadersOfGetAndNoBytes) {
  put("site.css", "body { color: red }\n");
  Reply g = get("/static/site.css");
  Reply h = run(handler_, "HEAD", "/static/site.css");
  EXPECT_EQ(g.code, 200);
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(g.body, "body { color: red }\n");
  EXPECT_EQ(h.body, "");
  // Comparing the complete field lists means a field set for only one of the two methods fails the
  // test, even one that no test names.
  EXPECT_EQ(h.head.Fields(), g.head.Fields());
  EXPECT_EQ(h.Get("Content-Length"), "20");
  EXPECT_EQ(h.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(h.Get("Last-Modified"), kModText);
  // The status must be written once, although HEAD stops before any file bytes are sent.
  EXPECT_EQ(h.write_header_calls, 1);
}

// --- dates --------------------------------------------------------------------------------

// --- over a real socket -----------------------------------------------------------------

TEST(FileServerSocket, LargeFileWholeAndInRangesThroughSendfile) {
  char tmpl[] = "/tmp/veldrin-big-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  // 3 MiB and 17 bytes, 3145745 in all, so the end of the file falls on no round block size.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on every run. They do not repeat as hundredBytes does, so
  // data sent from a wrong offset will not match.
  std::mt19937 gen(7);
  for (char& c : data) c = static_cast<char>(gen());
  std::ofstream(root + "/big.bin", std::ios::binary) << data;

  boost::asio::io_context ioc;
  Server server(ioc, StripPrefix("/static/", FileServer(root)));
  core::Error result;
  // The call blocks until Shutdown, so it gets its own thread. Port 0 lets the system choose a
  // free port. The thread writes result, so it must not be read before the join at the end.
  std::thread serving([&] { result = server.ListenAndServe("127.0.0.1:0", 2); });
  // The port reads 0 until the server is listening; this waits up to 500 times 2 ms, about a
  // second.
  for (int i = 0; i < 500 && server.BoundPort() == 0; i++) std::this_thread::sleep_for(2ms);
  int port = server.BoundPort();
  ASSERT_NE(port, 0);

  {
    testing::Conn c(port);
    ASSERT_TRUE(c.Ok());
    // Four requests on one connection: the framing must hold between them.
    ASSERT_TRUE(c.Send("GET /static/big.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto whole = c.ReadReply(false, 20s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->code, 200);
    EXPECT_EQ(whole->Field("Content-Length"), std::to_string(data.size()));
    // EXPECT_TRUE on a plain comparison, since EXPECT_EQ would print both megabyte strings when
    // they differ.
    EXPECT_TRUE(whole->body == data) << "whole file differs";

    ASSERT_TRUE(
        c.Send("GET /static/big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=1000000-2999999\r\n\r\n"));
    auto part = c.ReadReply(false, 20s);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->code, 206);
    EXPECT_EQ(part->Field("Content-Range"), "bytes 1000000-2999999/" + std::to_string(data.size()));
    EXPECT_TRUE(part->body == data.substr(1000000, 2000000)) << "range differs";

    ASSERT_TRUE(c.Send("HEAD /static/big.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The flag tells the reader that this reply has no body. The length is announced all the same,
    // and waiting for that many bytes would hang until the timeout.
    auto head = c.ReadReply(true, 20s);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Field("Content-Length"), std::to_string(data.size()));

    ASSERT_TRUE(
        c.Send("GET /static/big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=10-19,-1048576\r\n\r\n"));
    auto multi = c.ReadReply(false, 20s);
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->code, 206);
    std::string type = multi->Field("Content-Type");
    std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u);
    auto parts = parseParts(multi->body, type.substr(prefix.size()));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0].data == data.substr(10, 10));
    // The last 1048576 of 3145745 bytes, so the part begins at offset 2097169.
    EXPECT_TRUE(parts[1].data == data.substr(data.size() - 1048576));

    // Ranges far apart: small ones copied, large ones sent from the file, in
    // the order asked.
    ASSERT_TRUE(
        c.Send("GET /static/big.bin HTTP/1.1\r\nHost: h\r\n"
               "Range: bytes=2000000-2000099,5-9,1000000-1299999,3000000-3000009\r\n\r\n"));
    auto spread = c.ReadReply(false, 20s);
    ASSERT_TRUE(spread);
    EXPECT_EQ(spread->code, 206);
    type = spread->Field("Content-Type");
    parts = parseParts(spread->body, type.substr(prefix.size()));
    ASSERT_EQ(parts.size(), 4u);
    // The second part lies far before the first, so the server has to move back in the file and
    // must neither sort nor merge the ranges.
    EXPECT_TRUE(parts[0].data == data.substr(2000000, 100));
    EXPECT_TRUE(parts[1].data == data.substr(5, 5));
    EXPECT_TRUE(parts[2].data == data.substr(1000000, 300000));
    EXPECT_TRUE(parts[3].data == data.substr(3000000, 10));
  }

  // Shutdown makes ListenAndServe return with ErrServerClosed, which ends the thread. The client
  // connection was scoped to the block above and is gone by now.
  server.Shutdown();
  serving.join();
  EXPECT_EQ(result, ErrServerClosed);
  fs::remove_all(root);
}

}  // namespace
}  // namespace veldrin::http
