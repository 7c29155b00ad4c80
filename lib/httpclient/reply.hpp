// ReplyReader: one HTTP/1.x reply read from a connection's bytes as they
// arrive, for the client's direct transport (native.cpp), which reads the
// socket and feeds it; no I/O here. Interim (1xx) replies are passed over.
// The final reply's status and fields go into the Outcome in order, and its
// body as it arrives: inflated when it is coded with gzip alone, dropped for
// a redirect Do follows. A head is bounded as libcurl bounds it, so both
// transports refuse the same heads: a field line at most 100 KiB, the head
// 300 KiB in all. Only the bytes not parsed yet are held between pieces.
// Internal to the client; fuzz/http_reply.cpp drives it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/httpclient/engine.hpp"
#include "lib/httpclient/gunzip.hpp"

namespace veldrin::httpclient {

class ReplyReader {
 public:
  enum class Step {
    More,    // the reply is not complete yet
    Done,    // the reply is complete: `out` holds it (a damaged gzip body in failure)
    Failed,  // the reply is broken: `out.failure` says how
  };

  ReplyReader(Outcome& out, bool head_request);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The next bytes of the connection. Once Done or Failed, the same again.
  Step Feed(std::string_view bytes);
  // The connection ended (the peer closed it) with no more bytes: Done for a
  // body that runs to the close, else Failed.
  Step End();
  // Done, with nothing after the reply (in the same piece or fed since) and
  // no "Connection: close" (or HTTP/1.0): the connection can carry another
  // request.
  bool Reusable() const;

 private:
  class Parser;
  Step fail(std::string why);
  Step finish(bool nothing_after);

  Outcome& out_;
  const bool head_request_;
  std::unique_ptr<Gunzip> gunzip_;  // set when the final reply's body is gzip-coded
  std::unique_ptr<Parser> parser_;  // the reply being read (a new one after a 1xx)
  std::string pending_;             // bytes the parser has not taken yet
  size_t head_seen_ = 0;            // bytes of reply heads taken so far
  bool any_byte_ = false;
  Step step_ = Step::More;
  bool reusable_ = false;
};

}  // namespace veldrin::httpclient
