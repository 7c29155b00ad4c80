#include "lib/http/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "lib/http/byte_range.hpp"
#include "lib/http/header.hpp"
#include "lib/http/http_date.hpp"
#include "lib/http/mime.hpp"
#include "lib/http/sniff.hpp"
#include "lib/http/url.hpp"
#include "lib/log/log.hpp"

namespace veldrin::http {
namespace {

// --- small text helpers ---------------------------------------------------------

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last element of a slash-separated path: trailing slashes dropped, "/"
// for a path of slashes only, "." for the empty path.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A relative reference to `path` that a client resolves as a path: escaped,
// and with "./" in front when its first segment holds a colon (which would
// otherwise read as a scheme).
std::string relativeRef(std::string_view path) {
  std::string escaped = EscapePath(path);
  size_t colon = escaped.find(':');
  if (colon != std::string::npos && escaped.find('/') > colon) escaped.insert(0, "./");
  return escaped;
}

// A bare 301: Location only, no type and no body; the raw query kept.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.RawQuery.empty()) {
    target += '?';
    target += r.RawQuery;
  }
  w.Headers().Set("Location", target);
  w.WriteHeader(301);
}

// --- files ------------------------------------------------------------------------

// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

struct OpenFile {
  Fd fd;
  struct stat st {};
  int err = 0;  // errno of the failed open or fstat; 0 on success
};

// Opens `name` (relative to `dir`, or absolute) for reading and examines it.
// Non-blocking, so that a FIFO below the root cannot stall the event loop.
OpenFile openAndStat(int dir, const char* name) {
  OpenFile f;
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f.err = errno;
    return f;
  }
  f.fd = Fd(fd);
  if (::fstat(fd, &f.st) != 0) {
    f.err = errno;
    f.fd = Fd();
  }
  return f;
}

void openFailure(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:  // a part of the way is a file
      NotFound(w);
      return;
    case EACCES:
    case EPERM:
      PlainError(w, "403 Forbidden", 403);
      return;
    default:
      PlainError(w, "500 Internal Server Error", 500);
  }
}

// The root joined with a cleaned, rooted name ("/" names the root itself).
std::string joinRoot(std::string_view root, std::string_view name) {
  std::string out(root.empty() ? std::string_view(".") : root);
  if (name == "/") return out;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") out.clear();
  out += name;
  return out;
}

// Modification times at one-second resolution; a time of zero (the epoch)
// counts as unknown.
struct ModTime {
  int64_t sec = 0;
  bool known = false;
};

ModTime modTime(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec),
          st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0};
}

void setLastModified(ResponseWriter& w, ModTime t) {
  if (t.known) w.Headers().Set("Last-Modified", FormatHTTPDate(t.sec));
}

void writeNotModified(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// --- conditional requests -----------------------------------------------------

enum class Cond { None, True, False };

// An entity tag at the start of `s` (after blanks), and what follows it; an
// empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = TrimBlanks(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// True when a list of entity tags holds "*". No reply of this server has an
// entity tag, so no listed tag can match one.
bool tagListHasStar(std::string_view list) {
  for (;;) {
    list = TrimBlanks(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

bool isGetOrHead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

Cond checkIfMatch(const Request& r) {
  std::string_view im = r.Headers.Get("If-Match");
  if (im.empty()) return Cond::None;
  return tagListHasStar(im) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& r, ModTime mod) {
  std::string_view ius = r.Headers.Get("If-Unmodified-Since");
  if (ius.empty() || !mod.known) return Cond::None;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  return mod.sec <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& r) {
  std::string_view inm = r.Headers.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return tagListHasStar(inm) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Request& r, ModTime mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string_view ims = r.Headers.Get("If-Modified-Since");
  if (ims.empty() || !mod.known) return Cond::None;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  return mod.sec <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& r, ModTime mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string_view ir = r.Headers.Get("If-Range");
  if (ir.empty()) return Cond::None;
  if (!scanETag(ir).first.empty()) return Cond::False;  // no tag of ours can match
  auto t = ParseHTTPDate(ir);
  return t && *t == mod.sec ? Cond::True : Cond::False;
}

// Evaluates the preconditions in the standard order. Returns true when the
// reply (412 or 304) has been written; otherwise `range` is the Range header
// to honour (empty when there is none or If-Range does not hold).
bool checkPreconditions(ResponseWriter& w, const Request& r, ModTime mod, std::string_view* range) {
  Cond c = checkIfMatch(r);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, mod);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(r)) {
    case Cond::False:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, mod) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  *range = r.Headers.Get("Range");
  if (!range->empty() && checkIfRange(r, mod) == Cond::False) *range = {};
  return false;
}

// A Range header naming more ranges than this is ignored and the whole file
// sent: a client has no need of so many, and each costs a part to send.
constexpr size_t kMaxRanges = 100;

std::string randomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    std::mt19937_64 gen(static_cast<uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(gen());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// --- the reply plan -------------------------------------------------------------

// What is left to send once the head is fixed: for each piece, buffered text
// and then a range of the file.
struct Piece {
  std::string text;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct BodyPlan {
  Fd fd;
  std::vector<Piece> pieces;
  std::string trailer;
};

// Reads up to kSniffLen bytes from the start of the file and returns to it.
// False when the file cannot seek back.
bool sniffType(int fd, std::string* type) {
  char buf[kSniffLen];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  *type = std::string(DetectContentType(std::string_view(buf, got)));
  return ::lseek(fd, 0, SEEK_SET) == 0;
}

BodyPlan serveContent(ResponseWriter& w, const Request& r, std::string_view name, OpenFile f) {
  BodyPlan plan;
  ModTime mod = modTime(f.st);
  setLastModified(w, mod);
  std::string_view range_header;
  if (checkPreconditions(w, r, mod, &range_header)) return plan;

  std::string ctype = TypeByExtension(FileExtension(name));
  if (ctype.empty() && !sniffType(f.fd.get(), &ctype)) {
    PlainError(w, "seeker can't seek", 500);
    return plan;
  }
  Header& h = w.Headers();
  h.Set("Content-Type", ctype);

  int64_t size = S_ISREG(f.st.st_mode) ? static_cast<int64_t>(f.st.st_size) : 0;
  if (CountRanges(range_header) > kMaxRanges) range_header = {};
  std::vector<ByteRange> ranges;
  switch (ParseRange(range_header, size, &ranges)) {
    case RangeStatus::Ok:
      break;
    case RangeStatus::NoOverlap:
      if (size == 0) break;  // an empty file is sent whole
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(w, "invalid range: failed to overlap", 416);
      return plan;
    case RangeStatus::Invalid:
      PlainError(w, "invalid range", 416);
      return plan;
  }
  if (RangesExceed(ranges, size)) ranges.clear();

  int status = 200;
  uint64_t send_size = static_cast<uint64_t>(size);
  if (ranges.size() == 1) {
    status = 206;
    h.Set("Content-Range", ranges[0].ContentRange(size));
    send_size = static_cast<uint64_t>(ranges[0].length);
    plan.pieces.push_back({"", static_cast<uint64_t>(ranges[0].start), send_size});
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = randomBoundary();
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
      std::string text = i == 0 ? "--" : "\r\n--";
      text += boundary;
      text += "\r\nContent-Range: " + ranges[i].ContentRange(size);
      text += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      send_size += text.size() + static_cast<uint64_t>(ranges[i].length);
      plan.pieces.push_back({std::move(text), static_cast<uint64_t>(ranges[i].start),
                             static_cast<uint64_t>(ranges[i].length)});
    }
    plan.trailer = "\r\n--" + boundary + "--\r\n";
    send_size += plan.trailer.size();
  } else {
    plan.pieces.push_back({"", 0, send_size});
  }

  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(status);
  if (r.Method == "HEAD") {
    plan.pieces.clear();
    plan.trailer.clear();
    return plan;
  }
  plan.fd = std::move(f.fd);
  return plan;
}

struct Entry {
  std::string name;
  bool dir = false;
};

// Reads the names in a directory ("." and ".." left out); false with
// `error` set when the directory cannot be read.
bool readDirectory(int fd, const std::string& path, std::vector<Entry>* entries,
                   std::string* error) {
  int copy = ::dup(fd);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    *error = "readdir " + path + ": " + std::strerror(errno);
    if (copy >= 0) ::close(copy);
    return false;
  }
  ::rewinddir(d);
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        *error = "readdir " + path + ": " + std::strerror(errno);
        ok = false;
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        *error = "lstat " + path + "/" + entry.name + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      entry.dir = S_ISDIR(st.st_mode);
    }
    entries->push_back(std::move(entry));
  }
  ::closedir(d);
  return ok;
}

void listDirectory(ResponseWriter& w, const Request& r, const OpenFile& dir,
                   const std::string& path) {
  ModTime mod = modTime(dir.st);
  if (checkIfModifiedSince(r, mod) == Cond::False) {
    writeNotModified(w);
    return;
  }
  setLastModified(w, mod);
  std::vector<Entry> entries;
  std::string error;
  if (!readDirectory(dir.fd.get(), path, &entries, &error)) {
    log::Print("http: error reading directory: " + log::Escape(error));
    PlainError(w, "Error reading directory", 500);
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Entry& e : entries) {
    std::string name = e.dir ? e.name + "/" : e.name;
    body += "<a href=\"";
    body += HTMLEscape(relativeRef(name));
    body += "\">";
    body += HTMLEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

// Everything up to the file's bytes: opening, examining, redirects, errors,
// listings, preconditions, the head. Runs to its end without suspending, so
// errno is read on the thread that set it; the caller then sends the plan.
[[gnu::noinline]] BodyPlan planReply(const std::string& root, ResponseWriter& w, const Request& r) {
  std::string upath = r.Path;
  if (upath.empty() || upath[0] != '/') upath.insert(0, "/");

  if (hasSuffix(upath, "/index.html")) {
    localRedirect(w, r, "./");
    return {};
  }

  std::string name = CleanPath(upath);
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.find('\0') != std::string::npos) {  // no file system takes such a name
    NotFound(w);
    return {};
  }
  std::string full = joinRoot(root, name);
  OpenFile f = openAndStat(AT_FDCWD, full.c_str());
  if (f.err != 0) {
    openFailure(w, f.err);
    return {};
  }

  bool is_dir = S_ISDIR(f.st.st_mode);
  if (is_dir && upath.back() != '/') {
    localRedirect(w, r, relativeRef(std::string(baseName(upath)) + "/"));
    return {};
  }
  if (!is_dir && upath.back() == '/') {
    std::string_view base = baseName(upath);
    if (base == "/" || base == ".") {
      PlainError(w, "http: attempting to traverse a non-directory", 500);
      return {};
    }
    localRedirect(w, r, "../" + EscapePath(base));
    return {};
  }

  if (is_dir) {
    OpenFile index = openAndStat(f.fd.get(), "index.html");
    if (index.err == 0 && !S_ISDIR(index.st.st_mode)) {
      return serveContent(w, r, "index.html", std::move(index));
    }
    listDirectory(w, r, f, full);
    return {};
  }
  return serveContent(w, r, baseName(name), std::move(f));
}

// Reads `length` bytes at `offset` and appends them to `out`; false when the
// file ends early or cannot be read.
[[gnu::noinline]] bool readAt(int fd, uint64_t offset, uint64_t length, std::string* out) {
  size_t base = out->size();
  out->resize(base + length);
  uint64_t got = 0;
  while (got < length) {
    ssize_t n =
        ::pread(fd, out->data() + base + got, length - got, static_cast<off_t>(offset + got));
    if (n > 0) {
      got += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      out->resize(base + got);
      return false;
    }
  }
  return true;
}

// The parts of a multipart reply go out from memory while they are small:
// read with pread and sent with their part headers in one gathered write, so
// that a reply of many small ranges costs a read per range (or one read for
// ranges that lie close together) and one write, not a write and a sendfile
// per range. Past these bounds the rest goes out with sendfile.
constexpr uint64_t kCopySpan = 256 << 10;    // ranges within this span: one read
constexpr uint64_t kCopyBudget = 256 << 10;  // bytes copied per reply at most

Task<void> serveFiles(std::shared_ptr<const std::string> root, ResponseWriter& w, Request& r) {
  BodyPlan plan = planReply(*root, w, r);
  if (plan.pieces.empty()) co_return;
  bool multipart = !plan.trailer.empty();
  std::string span;
  uint64_t lo = UINT64_MAX, hi = 0;
  if (multipart) {
    for (const Piece& p : plan.pieces) {
      lo = std::min(lo, p.offset);
      hi = std::max(hi, p.offset + p.length);
    }
    if (hi - lo > kCopySpan || !readAt(plan.fd.get(), lo, hi - lo, &span)) span.clear();
  }
  uint64_t copied = 0;
  for (const Piece& p : plan.pieces) {
    if (!p.text.empty()) w.Write(p.text);
    if (p.length == 0) continue;
    if (!span.empty()) {
      w.Write(std::string_view(span).substr(p.offset - lo, p.length));
      continue;
    }
    if (multipart && copied + p.length <= kCopyBudget) {
      std::string part;
      if (!readAt(plan.fd.get(), p.offset, p.length, &part)) co_return;
      copied += p.length;
      w.Write(part);
      continue;
    }
    core::Error err = co_await w.SendFile(plan.fd.get(), p.offset, p.length);
    if (err) co_return;  // the reply ends here; nothing more can reach the client
  }
  if (!plan.trailer.empty()) w.Write(plan.trailer);
}

struct StripState {
  std::string prefix;
  Handler next;
};

// The stripped copy of `r`, or nothing when `r` does not carry the prefix.
// `r` is as it came when this returns.
std::optional<Request> stripped(const std::string& prefix, Request& r) {
  bool has_raw = !r.RawPath.empty() && !IsStandardEscaping(r.RawPath, r.Path);
  std::string_view p = r.Path;
  std::string_view rp = r.RawPath;
  if (p.substr(0, prefix.size()) != prefix) return std::nullopt;
  p.remove_prefix(prefix.size());
  if (has_raw) {
    if (rp.substr(0, prefix.size()) != prefix) return std::nullopt;
    rp.remove_prefix(prefix.size());
  }
  if (prefix.empty()) return std::nullopt;  // nothing was removed
  std::string path(p);
  std::string raw = has_raw ? std::string(rp) : EscapePath(p);
  // The copy takes every other field of `r`. The two paths it replaces are
  // moved aside while the rest is copied, so that a long path (a target may
  // be a megabyte) is not copied only to be overwritten; they are back in
  // `r` on every way out.
  struct Aside {
    Request& r;
    std::string path, raw;
    ~Aside() {
      r.Path = std::move(path);
      r.RawPath = std::move(raw);
    }
  } aside{r, std::move(r.Path), std::move(r.RawPath)};
  r.Path.clear();
  r.RawPath.clear();
  std::optional<Request> copy(std::in_place, std::as_const(r));
  copy->Path = std::move(path);
  copy->RawPath = std::move(raw);
  return copy;
}

Task<void> stripAndServe(std::shared_ptr<const StripState> s, ResponseWriter& w, Request& r) {
  std::optional<Request> copy = stripped(s->prefix, r);
  if (!copy) {
    NotFound(w);
    co_return;
  }
  // The copy answers for the request's context through the original, so the
  // watch on the client starts once at most.
  if (!r.ctx_) {
    copy->make_context_ = [&r] { return r.Context(); };
  }
  co_await s->next(w, *copy);
}

}  // namespace

Handler StripPrefix(std::string prefix, Handler next) {
  auto state = std::make_shared<const StripState>(StripState{std::move(prefix), std::move(next)});
  return [state](ResponseWriter& w, Request& r) { return stripAndServe(state, w, r); };
}

Handler FileServer(std::string root) {
  auto state = std::make_shared<const std::string>(std::move(root));
  return [state](ResponseWriter& w, Request& r) { return serveFiles(state, w, r); };
}

}  // namespace veldrin::http
