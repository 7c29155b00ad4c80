// Gzip-coded reply bodies, for the client's engine: IsGzipOnly tells whether
// a reply's Content-Encoding is gzip alone (the one coding the client undoes)
// and Gunzip inflates such a body as its bytes arrive (zlib). Internal to the
// client.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "lib/httpclient/client.hpp"

namespace veldrin::httpclient {

// True when the Content-Encoding fields of `fields` name gzip and nothing
// else ("identity" aside): the one coding the client undoes. A body coded
// twice ("gzip, br") is kept as it came, like any other coding.
bool IsGzipOnly(const Fields& fields);

// Inflates a gzip body as its bytes arrive. One or more gzip members, one
// after another, make a whole body; anything else is damage: data zlib
// refuses, a bad checksum or length, or bytes after a member that start no
// new one.
class Gunzip {
 public:
  Gunzip() = default;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip() {
    if (started_) inflateEnd(&z_);
  }

  // Appends what `in` decodes to; false, with the reason in `why`, when the
  // data is damaged or memory runs out.
  bool Feed(std::string_view in, std::string& out, std::string& why);

  // True when bytes were fed and they did not end at the end of a member.
  bool Unfinished() const { return started_ && in_member_; }

 private:
  z_stream z_{};
  bool started_ = false;
  bool in_member_ = false;
};

}  // namespace veldrin::httpclient
