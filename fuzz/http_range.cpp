// libFuzzer target: Range and the conditional headers of the static-file
// route.
//
// The input is lines: "Name: value" adds a request header field, a line
// starting with "/" names the file asked for, any other line is the method
// (GET by default). The file server runs over a scratch directory holding a
// text file, an empty file and a file without extension larger than what
// goes out from memory, all with a known modification time. Checked:
//  - the status is one a file request can get (200, 206, 304, 412, 416);
//  - a 200 carries the whole file, a 206 exactly the bytes its Content-Range
//    (or each part of a multipart/byteranges body) names, and every body is
//    as long as its Content-Length (empty for HEAD);
//  - every date the headers hold that ParseHTTPDate reads is written back by
//    FormatHTTPDate as a text read as the same instant.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "lib/http/file_server.hpp"
#include "lib/http/http_date.hpp"
#include "lib/http/recorder.hpp"

namespace {

using namespace veldrin;
using namespace veldrin::http;
using fuzz::Check;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t kModTime = 784111777;

struct Files {
  std::string root;
  std::string text;  // /f.txt
  std::string blob;  // /blob
};

void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Check(fd >= 0, "scratch file opens");
  Check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
        "scratch file written");
  ::close(fd);
  timespec times[2] = {{kModTime, 0}, {kModTime, 0}};
  Check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "scratch file time set");
}

const Files& files() {
  static const Files* f = [] {
    auto* out = new Files;
    char tmpl[] = "/tmp/veldrin-fuzz-range-XXXXXX";
    Check(::mkdtemp(tmpl) != nullptr, "scratch directory made");
    out->root = tmpl;
    for (int i = 0; i < 1000; i++) out->text.push_back(static_cast<char>('a' + i % 26));
    for (int i = 0; i < 40000; i++) out->blob.push_back(static_cast<char>(i * 7 % 251));
    writeFile(out->root + "/f.txt", out->text);
    writeFile(out->root + "/blob", out->blob);
    writeFile(out->root + "/empty", "");
    return out;
  }();
  return *f;
}

int64_t toInt(std::string_view s) {
  int64_t v = -1;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  Check(r.ec == std::errc() && r.ptr == s.data() + s.size(), "a number where one belongs");
  return v;
}

// "bytes a-b/size": checks size and returns the bytes a..b of `content`.
std::string_view rangeOf(std::string_view content_range, std::string_view content) {
  Check(content_range.starts_with("bytes "), "Content-Range starts with bytes");
  std::string_view s = content_range.substr(6);
  size_t dash = s.find('-'), slash = s.find('/');
  Check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash,
        "Content-Range is a-b/size");
  int64_t a = toInt(s.substr(0, dash)), b = toInt(s.substr(dash + 1, slash - dash - 1));
  Check(toInt(s.substr(slash + 1)) == static_cast<int64_t>(content.size()),
        "Content-Range names the file's size");
  Check(0 <= a && a <= b && b < static_cast<int64_t>(content.size()),
        "Content-Range lies within the file");
  return content.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
}

void checkMultipart(std::string_view body, std::string_view ctype, std::string_view content) {
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  Check(ctype.starts_with(kPrefix), "a multipart reply names its boundary");
  std::string delim = "--" + std::string(ctype.substr(kPrefix.size()));
  size_t pos = 0;
  int parts = 0;
  for (;;) {
    if (parts > 0) {
      Check(body.substr(pos, 2) == "\r\n", "a part ends with CRLF");
      pos += 2;
    }
    Check(body.substr(pos, delim.size()) == delim, "a boundary where one belongs");
    pos += delim.size();
    if (body.substr(pos) == "--\r\n") break;
    Check(body.substr(pos, 2) == "\r\n", "CRLF after a boundary");
    pos += 2;
    size_t end = body.find("\r\n\r\n", pos);
    Check(end != std::string_view::npos, "a part's head ends");
    std::string_view head = body.substr(pos, end - pos);
    size_t cr = head.find("Content-Range: ");
    Check(cr != std::string_view::npos, "a part names its range");
    std::string_view range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    std::string_view want = rangeOf(range, content);
    pos = end + 4;
    Check(body.substr(pos, want.size()) == want, "a part holds the bytes it names");
    pos += want.size();
    parts++;
  }
  Check(parts >= 2, "a multipart reply has two parts or more");
}

void checkDate(std::string_view value) {
  auto t = ParseHTTPDate(value);
  if (!t) return;
  std::string text = FormatHTTPDate(*t);
  auto again = ParseHTTPDate(text);
  Check(again && *again == *t, "a date read, written and read again is the same instant");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Files& f = files();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string method = "GET", path = "/f.txt";
  Header fields;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    size_t colon = line.find(':');
    if (!line.empty() && line[0] == '/') {
      path = std::string(line);
    } else if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      fields.Add(line.substr(0, colon), value);
      checkDate(value);
    } else if (!line.empty()) {
      method = std::string(line);
    }
  }
  std::string_view content;
  if (path == "/f.txt") {
    content = f.text;
  } else if (path == "/blob") {
    content = f.blob;
  } else {
    path = "/empty";
  }

  Request req = NewRequest(method, path);
  req.Headers = fields;
  ResponseRecorder w;
  static const Handler server = FileServer(f.root);
  Serve(server, w, req);

  bool head = method == "HEAD";
  std::string_view body = w.Body;
  std::string_view length = w.Sent.Get("Content-Length");
  switch (w.Code) {
    case 200:
      Check(toInt(length) == static_cast<int64_t>(content.size()), "a 200 is the whole file");
      Check(body == (head ? std::string_view() : content), "a 200 carries the whole file");
      break;
    case 206:
      Check(head || toInt(length) == static_cast<int64_t>(body.size()),
            "a 206 body is as long as its Content-Length");
      if (head) {
        Check(body.empty(), "no body for HEAD");
      } else if (w.Sent.Has("Content-Range")) {
        Check(body == rangeOf(w.Sent.Get("Content-Range"), content), "a 206 carries its range");
      } else {
        checkMultipart(body, w.Sent.Get("Content-Type"), content);
      }
      break;
    case 304:
    case 412:
      Check(body.empty(), "no body with 304 or 412");
      break;
    case 416:
      Check(body == "invalid range\n" || body == "invalid range: failed to overlap\n",
            "a 416 says why");
      break;
    default:
      Check(false, "a file request gets 200, 206, 304, 412 or 416");
  }
  return 0;
}
