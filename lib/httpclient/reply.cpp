#include "lib/httpclient/reply.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "lib/core/text.hpp"

namespace veldrin::httpclient {

namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kMaxFieldLine = 102400;
constexpr std::uint32_t kMaxHead = 300 * 1024;

}  // namespace

// One reply's head and body, read with Beast's HTTP/1.x grammar: fields in
// order into the outcome, the body into it as it arrives (inflated when it
// is coded with gzip alone; dropped for a redirect Do follows).
class ReplyReader::Parser : public bhttp::basic_parser<false> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  Parser(Outcome& out, std::unique_ptr<Gunzip>& gunzip, bool head_request)
      : out_(out), gunzip_(gunzip) {
    header_limit(kMaxHead);
    body_limit(boost::none);
    eager(true);
    skip(head_request);
  }

  int status = 0;
  int version = 11;
  bool close = false;  // "Connection: close" or HTTP/1.0

 private:
  void on_request_impl(bhttp::verb, string_view, string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_response_impl(int code, string_view, int ver, error_code&) override {
    status = code;
    version = ver;
    close = ver < 11;
    out_.headers.clear();
  }
  void on_field_impl(bhttp::field f, string_view name, string_view value, error_code& ec) override {
    if (is_header_done()) return;  // trailer fields of a chunked body
    if (name.size() + 2 + value.size() > kMaxFieldLine) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (f == bhttp::field::connection) {
      for (std::string_view v(value.data(), value.size()); !v.empty();) {
        const size_t comma = v.find(',');
        std::string_view token = core::TrimBlanks(v.substr(0, comma));
        if (core::EqualFold(token, "close")) close = true;
        if (core::EqualFold(token, "keep-alive") && version < 11) close = false;
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      }
    }
    out_.headers.emplace_back(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {
    if (status < 200) return;  // an interim reply: the final one follows
    out_.head = true;
    out_.status = status;
    out_.redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !FieldValue(out_.headers, "Location").empty();
    if (!out_.redirect && IsGzipOnly(out_.headers)) gunzip_ = std::make_unique<Gunzip>();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    if (out_.redirect) return body.size();
    std::string_view data(body.data(), body.size());
    if (gunzip_) {
      if (!gunzip_->Feed(data, out_.body, out_.failure)) ec = bhttp::error::bad_chunk;
      return body.size();
    }
    try {
      out_.body.append(data);
    } catch (...) {
      out_.failure = "out of memory for the reply body";
      ec = bhttp::error::body_limit;
    }
    return body.size();
  }

  Outcome& out_;
  std::unique_ptr<Gunzip>& gunzip_;
};

ReplyReader::ReplyReader(Outcome& out, bool head_request)
    : out_(out),
      head_request_(head_request),
      parser_(std::make_unique<Parser>(out, gunzip_, head_request)) {}

ReplyReader::~ReplyReader() = default;

ReplyReader::Step ReplyReader::fail(std::string why) {
  if (out_.failure.empty()) out_.failure = std::move(why);
  return step_ = Step::Failed;
}

ReplyReader::Step ReplyReader::finish(bool nothing_after) {
  // A body read whole whose gzip data stopped short fails, as the engine's.
  if (gunzip_ && gunzip_->Unfinished() && out_.failure.empty()) {
    out_.failure = "damaged gzip body: it ends inside the gzip data";
  }
  reusable_ = nothing_after && !parser_->close;
  pending_.clear();
  return step_ = Step::Done;
}

ReplyReader::Step ReplyReader::Feed(std::string_view bytes) {
  // Bytes after a complete reply: nobody asked for them, so the connection
  // cannot carry another request.
  if (step_ == Step::Done && !bytes.empty()) reusable_ = false;
  if (step_ != Step::More || bytes.empty()) return step_;
  any_byte_ = true;
  std::string_view data = bytes;
  if (!pending_.empty()) {
    pending_.append(bytes);
    data = pending_;
  }
  while (!data.empty()) {
    boost::beast::error_code pec;
    const bool in_head = !parser_->is_header_done();
    const size_t used = parser_->put(boost::asio::buffer(data.data(), data.size()), pec);
    data.remove_prefix(used);
    // Beast takes a head field by field, bounding only what it has not
    // taken yet: the head's whole size is counted here.
    if (in_head && (head_seen_ += used) > kMaxHead) return fail("the reply head is over 300 KiB");
    if (pec == bhttp::error::need_more) break;
    if (pec) return fail("malformed reply: " + pec.message());
    if (!parser_->is_done()) continue;
    if (parser_->status >= 200) return finish(data.empty());
    parser_ = std::make_unique<Parser>(out_, gunzip_, head_request_);  // after an interim reply
  }
  if (data.data() == pending_.data()) {
    pending_.erase(0, pending_.size() - data.size());
  } else {
    pending_.assign(data);
  }
  if (pending_.empty()) std::string().swap(pending_);
  return step_;
}

ReplyReader::Step ReplyReader::End() {
  if (step_ != Step::More) return step_;
  if (out_.head) {
    boost::beast::error_code pec;
    parser_->put_eof(pec);
    if (!pec && parser_->is_done()) return finish(false);  // the body ran to the close
  }
  if (!any_byte_) return fail("connection closed after the request was sent, before any reply");
  return fail(out_.head ? "the connection closed before the end of the reply body"
                        : "connection closed before the reply head was complete");
}

bool ReplyReader::Reusable() const { return step_ == Step::Done && reusable_; }

}  // namespace veldrin::httpclient
