// RequestParser: Beast's HTTP/1.x grammar with this server's own rules on top.
//
// Fields are kept in our own Header (no 16-bit length limit on a field), the
// framing fields are checked strictly, and the body is handed over piece by
// piece into a buffer the reader supplies, so a body is never held whole.
// Included only through connection.hpp, which the server's own units and the
// HTTP stream fuzz target include: Beast stays out of widely used headers.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstring>
#include <string>

#include "lib/http/header.hpp"

namespace veldrin::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  // Set when the head breaks one of our rules: the status to answer with.
  int reject_status = 0;
  std::string reject_reason;

  std::string method;
  std::string target;
  int version = 11;
  Header headers;
  int host_count = 0;
  bool has_content_length = false;
  bool has_transfer_encoding = false;
  bool content_length_list = false;  // "5, 5" or any comma list
  std::string transfer_encoding;
  bool expect_continue = false;

  // Where body bytes go: the reader points these at its buffer before put().
  char* sink = nullptr;
  size_t sink_cap = 0;
  size_t sink_len = 0;

 private:
  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str,
                       int ver, error_code& ec) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = ver;
    if (ver / 10 != 1) reject(505, "unsupported protocol version", ec);
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_method;
  }

  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override {
    if (is_header_done()) return;  // trailer fields of a chunked body are dropped
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    for (unsigned char c : v) {
      // Field values: visible characters, blanks, tabs and obs-text only.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return reject(400, "invalid header value", ec);
    }
    if (EqualFold(n, "Host")) host_count++;
    if (EqualFold(n, "Content-Length")) {
      bool digits = !v.empty();
      for (char c : v) digits = digits && c >= '0' && c <= '9';
      if (!digits) content_length_list = true;
      if (has_content_length) {
        // A repeat must not disagree with the first value.
        if (headers.Get("Content-Length") != v) content_length_list = true;
      }
      has_content_length = true;
    }
    if (EqualFold(n, "Transfer-Encoding")) {
      if (has_transfer_encoding) transfer_encoding += ",";
      transfer_encoding.append(v);
      has_transfer_encoding = true;
    }
    if (EqualFold(n, "Expect")) {
      if (EqualFold(v, "100-continue")) {
        expect_continue = true;
      } else {
        return reject(417, "unsupported Expect", ec);
      }
    }
    headers.Add(n, v);
  }

  void on_header_impl(error_code& ec) override {
    if (has_content_length && has_transfer_encoding) {
      return reject(400, "both Transfer-Encoding and Content-Length", ec);
    }
    if (content_length_list) return reject(400, "invalid Content-Length", ec);
    if (has_transfer_encoding) {
      if (version < 11) return reject(400, "Transfer-Encoding in HTTP/1.0", ec);
      if (!EqualFold(TrimBlanks(transfer_encoding), "chunked")) {
        return reject(501, "unsupported transfer encoding", ec);
      }
    }
    if (host_count > 1) return reject(400, "too many Host headers", ec);
    if (version >= 11 && host_count == 0) return reject(400, "missing required Host header", ec);
    if (!validHost(headers.Get("Host"))) return reject(400, "malformed Host header", ec);
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code&) override { return take(body); }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return take(body);
  }

  void on_finish_impl(error_code&) override {}

  size_t take(string_view body) {
    size_t n = std::min(body.size(), sink_cap - sink_len);
    if (n > 0) std::memcpy(sink + sink_len, body.data(), n);
    sink_len += n;
    return n;
  }

  void reject(int status, const char* reason, error_code& ec) {
    if (reject_status == 0) {
      reject_status = status;
      reject_reason = reason;
    }
    ec = boost::beast::http::error::bad_field;
  }

  // A Host value: a registered name, an IPv4 address or a bracketed IPv6
  // address, with an optional port; nothing that could smuggle syntax.
  static bool validHost(std::string_view h) {
    for (unsigned char c : h) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-._~!$&'()*+,;=:[]%", c) != nullptr;
      if (!ok || c == 0) return false;
    }
    return true;
  }
};

}  // namespace veldrin::http
