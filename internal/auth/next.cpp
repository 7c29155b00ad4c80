/*
 * Picks the target that follows a sign-in by trying the text as a local path first and then, if a
 * public origin is set, as an absolute URL cut into origin and path, both of which must pass. Text
 * that fails both ways gives kDefaultNext.
 */
#include "internal/auth/next.hpp"

namespace veldrin::auth {
namespace {

bool localTarget(std::string_view t) {
  if (t.empty() || t.size() > kMaxNext || t[0] != '/') return false;
  if (t.size() > 1 && t[1] == '/') return false;
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7F || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string SafeNext(std::string_view next, const SiteOrigin* site) {
  if (localTarget(next)) return std::string(next);
  if (site != nullptr && next.size() <= kMaxNext) {
    size_t slash =
        next.find('/', next.find("://") == std::string_view::npos ? std::string_view::npos
                                                                  : next.find("://") + 3);
    if (slash != std::string_view::npos) {
      auto origin = ParseOrigin(next.substr(0, slash));
      if (origin && *origin == *site && localTarget(next.substr(slash))) {
        return std::string(next.substr(slash));
      }
    }
  }
  return std::string(kDefaultNext);
}

}  // namespace veldrin::auth
