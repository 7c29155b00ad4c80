// A small blocking HTTP/1.x client over a raw socket, for tests that need to
// send exactly the bytes they mean (malformed requests included) and read
// exactly what the server answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace veldrin::http::testing {

// One parsed reply. `code` stays 0 when the status line is too short to hold one, and `head` stops
// before the blank line that ends it.
struct RawReply {
  std::string status_line;
  int code = 0;
  std::string head;  // status line and fields, as received
  std::string body;
  // Starts at the first line break, which skips the status line. Leading spaces of the value are
  // dropped; an absent field and an empty one both give "", and HasField tells them apart.
  std::string Field(const std::string& name) const {
    // Case-insensitive lookup of the first field `name`.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      // On the last line `end` is npos and the count wraps to a huge value, which substr cuts to
      // what is left; `pos` then becomes npos and ends the loop.
      std::string line = head.substr(pos + 2, end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos &&
          strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
      pos = end;
    }
    return "";
  }
  bool HasField(const std::string& name) const {
    // The leading line break ties the name to the start of a line, so "Length" does not match
    // "Content-Length:".
    std::string lower = "\r\n" + name + ":";
    auto it = std::search(head.begin(), head.end(), lower.begin(), lower.end(),
                          [](char a, char b) { return tolower(a) == tolower(b); });
    return it != head.end();
  }
};

// Owns one loopback connection. Replies sent back to back are read by repeated ReadReply calls,
// since bytes past the current reply wait in buf_.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  Conn(const Conn&) = delete;
  bool Ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the connection closes or `timeout` passes; returns all bytes.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fillOnce(until, &out)) {
    }
    return out;
  }

  // True when the server closed the connection (end of input) within `timeout`
  // with no bytes sent.
  bool ClosedSilently(std::chrono::milliseconds timeout) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fillOnce(until, &out)) {
    }
    // An empty `out` alone could also mean that the time ran out; closed_ tells the two apart.
    return out.empty() && closed_;
  }
  bool Closed() const { return closed_; }

  // Reads one reply (Content-Length, chunked, or to the end of input).
  std::optional<RawReply> ReadReply(
      bool head_request = false,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    // One deadline covers the whole reply, not each read.
    auto until = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fillOnce(until, &buf_)) return std::nullopt;
    }
    RawReply r;
    r.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.status_line = r.head.substr(0, r.head.find("\r\n"));
    // In "HTTP/1.1 200" the code starts at index 9 and ends at byte 12.
    if (r.status_line.size() >= 12) r.code = std::stoi(r.status_line.substr(9, 3));
    // An interim reply is returned by itself; the final one is left for the next ReadReply.
    if (r.code == 100) return r;
    // These replies have no body even when they carry a Content-Length, so waiting for one would
    // run into the deadline.
    if (head_request || r.code == 204 || r.code == 304) return r;
    std::string cl = r.Field("Content-Length");
    if (!cl.empty()) {
      size_t n = std::stoul(cl);
      while (buf_.size() < n) {
        if (!fillOnce(until, &buf_)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (strcasecmp(r.Field("Transfer-Encoding").c_str(), "chunked") == 0) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fillOnce(until, &buf_)) return std::nullopt;
        }
        size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        // Size line, line break, data, line break: "5\r\nhello\r\n" has eol 1 and needs 1 + 2 + 5
        // + 2 = 10 bytes.
        while (buf_.size() < eol + 2 + n + 2) {
          if (!fillOnce(until, &buf_)) return std::nullopt;
        }
        r.body += buf_.substr(eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      while (fillOnce(until, &buf_)) {
      }
      r.body = buf_;
      buf_.clear();
    }
    return r;
  }

 private:
  // False means the deadline passed, poll failed or the input ended; only the last sets closed_.
  bool fillOnce(std::chrono::steady_clock::time_point until, std::string* out) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    out->append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  // Bytes received but not yet consumed by ReadReply; ReadAll and ClosedSilently collect into
  // strings of their own.
  std::string buf_;
};

}  // namespace veldrin::http::testing
