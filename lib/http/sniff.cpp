/*
 * Guesses a content type from the leading bytes of a body. DetectContentType cuts the input to
 * kSniffLen, then runs the matchers in order, and the first hit decides the result. HTML and XML
 * are tried after leading whitespace, while the other formats must match from byte 0. When no
 * matcher hits, a scan for control bytes chooses between a binary and a plain text type. No state
 * is kept between calls.
 */
#include "lib/http/sniff.hpp"

#include <cstdint>

namespace veldrin::http {
namespace {

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// True when `data` begins with `pattern`, each byte compared under `mask`
// (an empty mask compares every byte exactly).
bool matchMasked(Bytes data, Bytes pattern, Bytes mask = {}) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    unsigned char m = mask.empty() ? 0xff : static_cast<unsigned char>(mask[i]);
    // Only the data byte is masked, so a pattern must hold zero wherever its mask does. A
    // non-empty mask must be at least as long as the pattern.
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

Bytes skipWhitespace(Bytes data) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) i++;
  return data.substr(i);
}

// An HTML start: "<" and a tag name in any case, then a space or ">".
bool matchHTMLTag(Bytes data, Bytes tag) {
  // The extra byte guarantees that the terminator read after the loop exists.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); i++) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48), so tags must be given in upper case.
    if (t >= 'A' && t <= 'Z') d &= 0xdf;  // letters compare without case
    if (d != t) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool isHTML(Bytes data) {
  static const Bytes kTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  Bytes rest = skipWhitespace(data);
  // Order is irrelevant here because a terminator must follow the tag: for "<br>", "<B" fails on
  // the 'r' and "<BR" matches.
  for (Bytes tag : kTags) {
    if (matchHTMLTag(rest, tag)) return true;
  }
  return false;
}

// The caller must ensure that four bytes exist at `at`. The bytes 00 00 00 18 give 24.
uint32_t bigEndian32(Bytes b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// An ISO base media file whose brands name "mp4".
bool isMP4(Bytes data) {
  if (data.size() < 12) return false;
  uint32_t box = bigEndian32(data, 0);
  // The whole box must lie within the data, which is already cut to kSniffLen, so a longer box is
  // rejected.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Starts at 16 to step over the four bytes after the first brand; a box of 24 has further brands
  // at 16 and 20.
  for (size_t at = 16; at < box; at += 4) {
    if (at + 3 <= data.size() && data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Matroska with the document type "webm" within its first bytes.
bool isWebM(Bytes data) {
  if (!matchMasked(data, "\x1a\x45\xdf\xa3")) return false;
  size_t n = data.size();
  for (size_t at = 4; at < n && at < 38; at++) {
    if (at + 1 < n && static_cast<unsigned char>(data[at]) == 0x42 &&
        static_cast<unsigned char>(data[at + 1]) == 0x82) {
      at += 2;
      if (at >= n) break;
      // The element's size, a variable-length integer: its first byte's
      // leading zero bits tell how many more bytes it has.
      size_t size_len = 1;
      unsigned char mask = 0x80;
      // A first byte of 0x84 has its top bit set, so the size takes one byte; 0x40 gives two. The
      // size's value is not used, only its length.
      while (size_len < 8 && size_len < n && !(static_cast<unsigned char>(data[at]) & mask)) {
        mask >>= 1;
        size_len++;
      }
      at += size_len;
      if (at + 4 > n) break;
      while (at < n && data[at] == '\0') at++;  // the value may be padded with zeros
      // The first 0x42 0x82 pair that gets this far settles the answer; no later pair is tried.
      return data.substr(at).substr(0, 4) == "webm";
    }
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape are left out, as are bytes from 0x80 up,
  // so UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

struct Signature {
  Bytes pattern;
  Bytes mask;
  std::string_view type;
};

// Sized literals: the patterns hold NUL bytes.
template <size_t N>
constexpr Bytes B(const char (&s)[N]) {
  // Building the view from a bare pointer would stop at the first NUL, leaving the icon patterns
  // empty, and an empty pattern matches everything. N - 1 drops the terminator.
  return Bytes(s, N - 1);
}

// Zero mask bytes skip the four that vary between files. "AIFF" and "AVI " are separate literals
// because 'A' is a hex digit and would be absorbed into the preceding \x00 escape.
const Signature kSignatures[] = {
    // text with a byte order mark
    {B("\xfe\xff"), {}, "text/plain; charset=utf-16be"},
    {B("\xff\xfe"), {}, "text/plain; charset=utf-16le"},
    {B("\xef\xbb\xbf"), {}, "text/plain; charset=utf-8"},
    // images
    {B("\x00\x00\x01\x00"), {}, "image/x-icon"},
    {B("\x00\x00\x02\x00"), {}, "image/x-icon"},
    {B("BM"), {}, "image/bmp"},
    {B("GIF87a"), {}, "image/gif"},
    {B("GIF89a"), {}, "image/gif"},
    {B("RIFF\x00\x00\x00\x00WEBPVP"), B("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"),
     "image/webp"},
    {B("\x89PNG\r\n\x1a\n"), {}, "image/png"},
    {B("\xff\xd8\xff"), {}, "image/jpeg"},
    // audio and video
    {B("FORM\x00\x00\x00\x00"
       "AIFF"),
     B("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"), "audio/aiff"},
    {B("ID3"), {}, "audio/mpeg"},
    {B("OggS\x00"), {}, "application/ogg"},
    {B("MThd\x00\x00\x00\x06"), {}, "audio/midi"},
    {B("RIFF\x00\x00\x00\x00"
       "AVI "),
     B("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"), "video/avi"},
    {B("RIFF\x00\x00\x00\x00WAVE"), B("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"),
     "audio/wave"},
    // archives
    {B("\x1f\x8b\x08"), {}, "application/x-gzip"},
    {B("PK\x03\x04"), {}, "application/zip"},
    {B("Rar!\x1a\x07\x00"), {}, "application/x-rar-compressed"},
};

}  // namespace

// The returned view refers to a string literal, so it outlives `data`.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  if (isHTML(data)) return "text/html; charset=utf-8";
  if (matchMasked(skipWhitespace(data), "<?xml")) return "text/xml; charset=utf-8";
  if (matchMasked(data, "%PDF-")) return "application/pdf";
  if (matchMasked(data, "%!PS-Adobe-")) return "application/postscript";

  for (const Signature& s : kSignatures) {
    if (matchMasked(data, s.pattern, s.mask)) return s.type;
  }
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";

  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  // Empty input also ends here, since nothing matches it and the scan has no bytes to reject.
  return "text/plain; charset=utf-8";
}

}  // namespace veldrin::http
