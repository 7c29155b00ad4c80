/*
 * Splits the target of a request line into host, path and query, and picks out request lines whose
 * version is well formed but not HTTP/1. ParseRequestTarget refuses blanks and control bytes
 * first, takes off any authority, then cuts off the query and decodes the path last. Fields of
 * `out` are set along the way, so after a false return it may be partly filled.
 */
#include "lib/http/target.hpp"

#include "lib/http/header.hpp"
#include "lib/http/url.hpp"

namespace veldrin::http {

bool ParseRequestTarget(std::string_view method, std::string_view target, RequestTarget* out,
                        std::string* reason) {
  if (!VisibleText(target)) {
    *reason = "invalid request target";
    return false;
  }
  std::string_view path_part;
  if (target == "*") {
    path_part = "*";
  } else if (method == "CONNECT" && !target.empty() && target[0] != '/') {
    // No path is taken in this form, so path and raw_path end up empty.
    out->host = std::string(target);  // authority form
    out->has_host = true;
  } else {
    if (target.size() > 7 && (EqualFold(target.substr(0, 7), "http://") ||
                              (target.size() > 8 && EqualFold(target.substr(0, 8), "https://")))) {
      // Absolute form: the authority names the host, the rest is the path.
      size_t start = target.find("//") + 2;
      size_t slash = target.find_first_of("/?", start);
      out->host = std::string(target.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      out->has_host = true;
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target[0] == '?') {
        *reason = "invalid request target";
        return false;
      }
    } else if (target.empty() || target[0] != '/') {
      *reason = "invalid request target";
      return false;
    }
    // Cut before decoding, so that an escaped "%3F" stays part of the path.
    size_t q = target.find('?');
    path_part = target.substr(0, q);
    if (q != std::string_view::npos) out->raw_query = std::string(target.substr(q + 1));
  }
  auto decoded = PercentDecode(path_part);
  if (!decoded) {
    *reason = "invalid URL escape";
    return false;
  }
  out->path = std::move(*decoded);
  out->raw_path = std::string(path_part);
  return true;
}

bool IsHTTP1OrMalformed(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return true;
  std::string_view v = line.substr(sp + 1);
  if (v.size() < 6 || v.substr(0, 5) != "HTTP/") return true;
  v.remove_prefix(5);
  size_t dot = v.find('.');
  std::string_view major = v.substr(0, dot);
  if (major.empty() || major.find_first_not_of("0123456789") != std::string_view::npos) return true;
  if (dot != std::string_view::npos) {
    std::string_view minor = v.substr(dot + 1);
    if (minor.empty() || minor.find_first_not_of("0123456789") != std::string_view::npos)
      return true;
  }
  // "HTTP/2.0" gets here with major "2" and gives false.
  return major == "1";
}

}  // namespace veldrin::http
