// Reading a multipart/form-data request body as a stream of parts.
//
// ParseMultipartBoundary takes a Content-Type value and gives its boundary:
// the type must be "multipart/form-data" (case ignored) and carry exactly
// one "boundary" parameter, a token or a quoted string of 1 to 70
// characters from the set [0-9A-Za-z'()+_,-./:=? ] that does not end in a
// blank. Anything else is ErrMultipartType or ErrMultipartBoundary.
//
// A MultipartReader hands out the parts of a body one at a time. NextPart
// skips what is left of the current part and reads the next one's header
// block; Part() then describes it, and Read/ReadChunk/ReadText/Body() give
// its body, which ends (a read of 0 bytes) where the delimiter
// "\r\n--boundary" begins. Bytes before the first delimiter (the preamble)
// are skipped; nothing after the closing "--boundary--" (the epilogue) is
// read. The reader reads the request's body only when its caller asks for
// more than it holds, through one buffer of fixed size: a part's body is
// never held whole, whatever its length, and a caller that stops reading
// stops the reading of the socket.
//
// The rules, strict as written for the format:
//  - every line ends in CRLF; the delimiter may be followed by blanks (space
//    or tab) then CRLF, or by "--" (the close); anything else after it is
//    ErrMultipartDelimiter, in the preamble and in a part alike;
//  - a header line is "Name: value" (a token, a colon, a value without
//    control characters but tab, blanks around it dropped); no folded lines.
//    A line longer than Limits.MaxHeaderLine is ErrMultipartHeaderLine, a
//    block (lines and their CRLFs) longer than MaxHeaderBlock is
//    ErrMultipartHeaderTooLarge, any other broken line ErrMultipartHeader;
//  - each part needs "Content-Disposition: form-data; name=..." (type and
//    parameter names in any case; values tokens or quoted strings whose
//    backslash escapes are undone, neither percent-decoded nor otherwise
//    changed), else ErrMultipartNoName; a Content-Disposition that does not
//    parse is ErrMultipartHeader;
//  - the body ending before the closing delimiter is ErrMultipartTruncated;
//    a body whose reading needs a byte past MaxBody is ErrBodyTooLarge (at
//    most MaxBody + 1 bytes are read); a part past MaxParts is
//    ErrMultipartTooManyParts;
//  - an error of the underlying BodyReader (the client went away, a time-out)
//    is returned as it is.
// Every error is final: each later call gives the same error again.
//
// A filename is given as the client sent it, path separators included: a
// caller that stores files picks its own name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/header.hpp"

namespace veldrin::http {

extern const core::Error ErrMultipartType;            // not multipart/form-data
extern const core::Error ErrMultipartBoundary;        // missing or bad boundary
extern const core::Error ErrMultipartTruncated;       // body ended before the close
extern const core::Error ErrMultipartDelimiter;       // bytes after a delimiter
extern const core::Error ErrMultipartHeader;          // a malformed header line
extern const core::Error ErrMultipartHeaderLine;      // a header line too long
extern const core::Error ErrMultipartHeaderTooLarge;  // a header block too large
extern const core::Error ErrMultipartNoName;          // no form-data name
extern const core::Error ErrMultipartTooManyParts;    // past MaxParts
extern const core::Error ErrMultipartFieldTooLarge;   // ReadText past its limit

struct MultipartLimits {
  uint64_t MaxBody = uint64_t{100} << 20;  // bytes of the whole body
  size_t MaxHeaderLine = 4 << 10;          // bytes of one header line, CRLF aside
  size_t MaxHeaderBlock = 8 << 10;         // bytes of one part's header block
  size_t MaxParts = 100;
};

// What a part's header block says.
struct MultipartPart {
  std::string Name;      // Content-Disposition's name
  std::string FileName;  // its filename; empty when HasFileName is false
  bool HasFileName = false;
  std::string ContentType;  // as sent, blanks trimmed; empty when absent (text/plain)
  Header Headers;           // every field of the block, in order
};

// The boundary of a multipart/form-data Content-Type value.
core::Result<std::string> ParseMultipartBoundary(std::string_view content_type);

class MultipartReader {
 public:
  // `boundary` as ParseMultipartBoundary gives it; any other text makes
  // every call fail with ErrMultipartBoundary. `body` must outlive the reader.
  MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits = {});
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part: true with Part() filled in, false once the
  // closing delimiter has been read (and for every call after).
  Task<core::Result<bool>> NextPart();
  const MultipartPart& Part() const { return part_; }

  // The current part's body: at most `max` bytes into `out`; 0 at its end
  // (and before the first part or after the last).
  Task<core::Result<size_t>> Read(char* out, size_t max);
  // The same without a copy: at most `max` (> 0) bytes, in the reader's own
  // buffer, valid until the next call on the reader; empty at the end.
  Task<core::Result<std::string_view>> ReadChunk(size_t max = SIZE_MAX);
  // The rest of the current part's body whole; ErrMultipartFieldTooLarge
  // past `limit` bytes (at most `limit` are held).
  Task<core::Result<std::string>> ReadText(size_t limit);
  // The current part's body as a BodyReader (Read above), for code that
  // reads a request body; valid as long as the reader.
  BodyReader& Body() { return part_body_; }

  // Bytes read from the underlying body so far.
  uint64_t BytesRead() const { return total_; }

 private:
  enum class State { kPreamble, kBody, kDelimiter, kDone, kFailed };

  class PartBody : public BodyReader {
   public:
    explicit PartBody(MultipartReader* r) : r_(r) {}
    Task<core::Result<size_t>> Read(char* out, size_t max) override;

   private:
    MultipartReader* r_;
  };

  Task<core::Result<std::string_view>> bodyChunk(size_t max);
  Task<core::Error> fill();
  Task<core::Error> readDelimiterLine();
  Task<core::Error> readHeaders();
  core::Error fail(core::Error e);
  size_t holdBack() const;

  BodyReader& body_;
  std::string delim_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  core::Error err_;
  MultipartPart part_;
  PartBody part_body_{this};
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;         // first byte not yet handed out or parsed
  size_t end_ = 0;         // end of the bytes held
  size_t scanned_ = 0;     // [pos_, scanned_) is known part body
  bool at_delim_ = false;  // the delimiter begins at scanned_
  uint64_t total_ = 0;
  size_t parts_ = 0;
};

// A reader over r.Body with the boundary of r's Content-Type; fails as
// ParseMultipartBoundary does.
core::Result<std::unique_ptr<MultipartReader>> NewMultipartReader(Request& r,
                                                                  MultipartLimits limits = {});

}  // namespace veldrin::http
