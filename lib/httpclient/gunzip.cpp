#include "lib/httpclient/gunzip.hpp"

#include "lib/core/text.hpp"

namespace veldrin::httpclient {

bool IsGzipOnly(const Fields& fields) {
  int gzip = 0, other = 0;
  for (const auto& [name, value] : fields) {
    if (!core::EqualFold(name, "Content-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view coding = core::TrimBlanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty() || core::EqualFold(coding, "identity")) continue;
      (core::EqualFold(coding, "gzip") || core::EqualFold(coding, "x-gzip") ? gzip : other)++;
    }
  }
  return gzip == 1 && other == 0;
}

bool Gunzip::Feed(std::string_view in, std::string& out, std::string& why) {
  if (in.empty()) return true;
  if (!started_) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
      why = "gzip decoder: out of memory";
      return false;
    }
    started_ = true;
    in_member_ = true;
  }
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  // Until the input is taken and no output is left pending: a call that
  // filled the buffer may hold more output even with no input left.
  bool full = false;
  while (z_.avail_in > 0 || full) {
    if (!in_member_) {
      if (z_.avail_in == 0) break;
      inflateReset(&z_);  // another member follows
      in_member_ = true;
    }
    unsigned char buf[16384];
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    full = z_.avail_out == 0;
    try {
      out.append(reinterpret_cast<const char*>(buf), sizeof buf - z_.avail_out);
    } catch (...) {
      why = "gzip decoder: out of memory";
      return false;
    }
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      full = false;
    } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
      break;  // nothing was pending after all: the next bytes go on
    } else if (rc != Z_OK) {
      // Z_BUF_ERROR with input left and room for output means the same.
      why = std::string("damaged gzip body: ") +
            (z_.msg != nullptr ? z_.msg : "inflate failed (" + std::to_string(rc) + ")");
      return false;
    }
  }
  return true;
}

}  // namespace veldrin::httpclient
