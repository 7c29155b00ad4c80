#include "lib/http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace veldrin::http {

const core::Error ErrMultipartType =
    core::Error::New("multipart: Content-Type is not multipart/form-data");
const core::Error ErrMultipartBoundary = core::Error::New("multipart: missing or bad boundary");
const core::Error ErrMultipartTruncated =
    core::Error::New("multipart: body ended before the closing delimiter");
const core::Error ErrMultipartDelimiter = core::Error::New("multipart: malformed delimiter line");
const core::Error ErrMultipartHeader = core::Error::New("multipart: malformed part header");
const core::Error ErrMultipartHeaderLine = core::Error::New("multipart: part header line too long");
const core::Error ErrMultipartHeaderTooLarge =
    core::Error::New("multipart: part header block too large");
const core::Error ErrMultipartNoName =
    core::Error::New("multipart: part without Content-Disposition form-data name");
const core::Error ErrMultipartTooManyParts = core::Error::New("multipart: too many parts");
const core::Error ErrMultipartFieldTooLarge = core::Error::New("multipart: field too large");

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A control character other than tab.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

void lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// A quoted string at the front of `s`, its escapes undone; false when it is
// unterminated or holds a control character.
bool takeQuoted(std::string_view& s, std::string* out) {
  out->clear();
  for (size_t i = 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (isControl(c)) return false;
    out->push_back(static_cast<char>(c));
  }
  return false;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The "; name=value" parameters that follow a type: names lower-cased,
// values tokens or quoted strings; a trailing ";" and blanks around ";" and
// "=" are allowed. False when they do not parse.
bool parseParams(std::string_view s, Params* out) {
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) return true;
    std::string name(TakeToken(s));
    if (name.empty()) return false;
    lower(name);
    SkipBlanks(s);
    if (s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      if (!takeQuoted(s, &value)) return false;
    } else {
      value = TakeToken(s);
      if (value.empty()) return false;
    }
    out->emplace_back(std::move(name), std::move(value));
  }
}

// The characters a boundary may hold.
bool isBoundaryChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != 0;
}

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(),
                     [](char c) { return isBoundaryChar(static_cast<unsigned char>(c)); });
}

// One header line "Name: value" into `h`; false when it is not one.
bool parseHeaderLine(std::string_view line, Header* h) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return false;
  std::string_view value = line.substr(colon + 1);
  for (char c : value) {
    if (isControl(static_cast<unsigned char>(c))) return false;
  }
  value = TrimBlanks(value);
  h->Add(name, value);
  return true;
}

}  // namespace

core::Result<std::string> ParseMultipartBoundary(std::string_view content_type) {
  std::string_view s = content_type;
  SkipBlanks(s);
  std::string type(TakeToken(s));
  if (s.empty() || s.front() != '/') return ErrMultipartType;
  s.remove_prefix(1);
  type.push_back('/');
  type.append(TakeToken(s));
  lower(type);
  if (type != "multipart/form-data") return ErrMultipartType;
  Params params;
  if (!parseParams(s, &params)) return ErrMultipartBoundary;
  const std::string* boundary = nullptr;
  for (const auto& [name, value] : params) {
    if (name != "boundary") continue;
    if (boundary) return ErrMultipartBoundary;  // two: which one is meant is unclear
    boundary = &value;
  }
  if (!boundary || !validBoundary(*boundary)) return ErrMultipartBoundary;
  return *boundary;
}

core::Result<std::unique_ptr<MultipartReader>> NewMultipartReader(Request& r,
                                                                  MultipartLimits limits) {
  auto boundary = ParseMultipartBoundary(r.Headers.Get("Content-Type"));
  if (!boundary.Ok()) return boundary.error();
  return std::make_unique<MultipartReader>(*r.Body, std::move(*boundary), limits);
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits)
    : body_(body), delim_("\r\n--" + boundary), limits_(limits) {
  // Room for the longest delimiter line or header line that may be held,
  // and reads large enough to keep the per-read cost small.
  cap_ = std::max<size_t>(64 << 10, limits_.MaxHeaderLine + delim_.size() + 8);
  buf_ = std::make_unique<char[]>(cap_);
  // The first delimiter may open the body without the CRLF before it: the
  // buffer starts with one (not counted as read), so the preamble ends at
  // the same "\r\n--boundary" as every part.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
  if (!validBoundary(boundary)) (void)fail(ErrMultipartBoundary);  // err_ holds it
}

core::Error MultipartReader::fail(core::Error e) {
  err_ = e;
  state_ = State::kFailed;
  return e;
}

Task<core::Error> MultipartReader::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
    pos_ = 0;
  }
  size_t room = cap_ - end_;
  // Never reached: what is held is bounded by the limits the buffer fits.
  if (room == 0) co_return ErrMultipartHeaderLine;
  // Never more than the limit is read, so that the limit fails a body only
  // when a byte past it is needed, whatever the sizes of the reads: at the
  // limit, one byte more is asked for to tell a body that ends there.
  uint64_t left = limits_.MaxBody - total_;
  size_t want = left == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(room, left));
  auto n = co_await body_.Read(buf_.get() + end_, want);
  if (!n.Ok()) co_return n.error();
  if (*n == 0) co_return ErrMultipartTruncated;
  if (left == 0) co_return ErrBodyTooLarge;
  end_ += *n;
  total_ += *n;
  co_return core::Error();
}

size_t MultipartReader::holdBack() const {
  // The longest tail of what is held that could begin the delimiter.
  size_t from = std::max(scanned_, end_ - std::min(end_, delim_.size() - 1));
  for (size_t p = from; p < end_; p++) {
    if (buf_[p] == '\r' && std::memcmp(buf_.get() + p, delim_.data(), end_ - p) == 0) {
      return end_ - p;
    }
  }
  return 0;
}

Task<core::Result<std::string_view>> MultipartReader::bodyChunk(size_t max) {
  for (;;) {
    if (pos_ < scanned_) {
      size_t n = std::min(max, scanned_ - pos_);
      std::string_view out(buf_.get() + pos_, n);
      pos_ += n;
      co_return out;
    }
    if (at_delim_) {
      state_ = State::kDelimiter;
      co_return std::string_view();
    }
    std::string_view held(buf_.get() + scanned_, end_ - scanned_);
    size_t at = held.find(delim_);
    if (at != std::string_view::npos) {
      scanned_ += at;
      at_delim_ = true;
      continue;
    }
    scanned_ = end_ - holdBack();
    if (pos_ < scanned_) continue;
    core::Error e = co_await fill();
    if (e) co_return fail(e);
  }
}

Task<core::Error> MultipartReader::readDelimiterLine() {
  // pos_ is at the delimiter; what follows it decides.
  const size_t after = delim_.size();
  while (end_ - pos_ < after + 2) {
    core::Error e = co_await fill();
    if (e) co_return e;
  }
  if (buf_[pos_ + after] == '-' && buf_[pos_ + after + 1] == '-') {
    state_ = State::kDone;
    co_return core::Error();
  }
  size_t i = after;  // offsets from pos_, which fill() may move
  for (;;) {
    while (pos_ + i < end_ && isBlank(buf_[pos_ + i])) i++;
    if (i - after > limits_.MaxHeaderLine) co_return ErrMultipartHeaderLine;
    if (pos_ + i + 1 < end_) {
      if (buf_[pos_ + i] != '\r' || buf_[pos_ + i + 1] != '\n') co_return ErrMultipartDelimiter;
      pos_ += i + 2;
      at_delim_ = false;
      co_return core::Error();
    }
    if (pos_ + i < end_ && buf_[pos_ + i] != '\r') co_return ErrMultipartDelimiter;
    core::Error e = co_await fill();
    if (e) co_return e;
  }
}

Task<core::Error> MultipartReader::readHeaders() {
  part_ = MultipartPart();
  size_t block = 0;
  size_t searched = 0;  // bytes from pos_ known to hold no CRLF
  for (;;) {
    std::string_view held(buf_.get() + pos_, end_ - pos_);
    size_t crlf = held.find("\r\n", searched);
    if (crlf == std::string_view::npos) {
      if (held.size() > limits_.MaxHeaderLine + 1) co_return ErrMultipartHeaderLine;
      searched = held.empty() ? 0 : held.size() - 1;
      core::Error e = co_await fill();
      if (e) co_return e;
      continue;
    }
    if (crlf > limits_.MaxHeaderLine) co_return ErrMultipartHeaderLine;
    block += crlf + 2;
    if (block > limits_.MaxHeaderBlock) co_return ErrMultipartHeaderTooLarge;
    std::string_view line = held.substr(0, crlf);
    pos_ += crlf + 2;
    searched = 0;
    if (line.empty()) break;
    if (!parseHeaderLine(line, &part_.Headers)) co_return ErrMultipartHeader;
  }
  std::vector<std::string_view> disposition = part_.Headers.Values("Content-Disposition");
  if (disposition.size() > 1) co_return ErrMultipartHeader;
  if (disposition.empty()) co_return ErrMultipartNoName;
  std::string_view s = disposition[0];
  std::string type(TakeToken(s));
  lower(type);
  Params params;
  if (type.empty() || !parseParams(s, &params)) co_return ErrMultipartHeader;
  bool has_name = false;
  for (auto& [name, value] : params) {
    if (name == "name") {
      if (has_name) co_return ErrMultipartHeader;
      has_name = true;
      part_.Name = std::move(value);
    } else if (name == "filename") {
      if (part_.HasFileName) co_return ErrMultipartHeader;
      part_.HasFileName = true;
      part_.FileName = std::move(value);
    }
  }
  if (type != "form-data" || !has_name) co_return ErrMultipartNoName;
  part_.ContentType = std::string(part_.Headers.Get("Content-Type"));
  co_return core::Error();
}

Task<core::Result<bool>> MultipartReader::NextPart() {
  if (state_ == State::kFailed) co_return err_;
  if (state_ == State::kDone) co_return false;
  while (state_ == State::kPreamble || state_ == State::kBody) {
    auto chunk = co_await bodyChunk(SIZE_MAX);
    if (!chunk.Ok()) co_return chunk.error();
  }
  core::Error e = co_await readDelimiterLine();
  if (e) co_return fail(e);
  if (state_ == State::kDone) {
    part_ = MultipartPart();
    co_return false;
  }
  if (++parts_ > limits_.MaxParts) co_return fail(ErrMultipartTooManyParts);
  e = co_await readHeaders();
  if (e) co_return fail(e);
  state_ = State::kBody;
  scanned_ = pos_;
  co_return true;
}

Task<core::Result<std::string_view>> MultipartReader::ReadChunk(size_t max) {
  if (state_ == State::kFailed) co_return err_;
  if (state_ != State::kBody) co_return std::string_view();
  co_return co_await bodyChunk(std::max<size_t>(max, 1));
}

Task<core::Result<size_t>> MultipartReader::Read(char* out, size_t max) {
  if (max == 0 && state_ != State::kFailed) co_return size_t{0};
  auto chunk = co_await ReadChunk(max);
  if (!chunk.Ok()) co_return chunk.error();
  if (!chunk->empty()) std::memcpy(out, chunk->data(), chunk->size());
  co_return chunk->size();
}

Task<core::Result<std::string>> MultipartReader::ReadText(size_t limit) {
  std::string out;
  for (;;) {
    size_t want = limit - out.size();
    auto chunk = co_await ReadChunk(want == SIZE_MAX ? want : want + 1);
    if (!chunk.Ok()) co_return chunk.error();
    if (chunk->empty()) co_return out;
    if (out.size() + chunk->size() > limit) co_return fail(ErrMultipartFieldTooLarge);
    out.append(*chunk);
  }
}

Task<core::Result<size_t>> MultipartReader::PartBody::Read(char* out, size_t max) {
  co_return co_await r_->Read(out, max);
}

}  // namespace veldrin::http
