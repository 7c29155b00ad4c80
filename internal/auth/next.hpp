// Where a sign-in sends the browser afterwards: the "next" it was given, but
// only when that is a place on this site.
//
// SafeNext gives `next` back when it is a local target: "/" followed by
// printable ASCII (no blank, no control character, no backslash, which
// browsers read as "/"), not "//" (another host to a browser), at most
// kMaxNext bytes. When the site's public origin is configured, an absolute
// URL of exactly that origin followed by a local target counts too, and
// the local target is what is given back. Anything else gives kDefaultNext.
#pragma once

#include <string>
#include <string_view>

#include "internal/auth/cross_site.hpp"

namespace veldrin::auth {

inline constexpr std::string_view kDefaultNext = "/qa";
inline constexpr size_t kMaxNext = 2048;

std::string SafeNext(std::string_view next, const SiteOrigin* site);

}  // namespace veldrin::auth
