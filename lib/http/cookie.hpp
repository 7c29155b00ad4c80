// Reading cookies from a request's Cookie fields.
//
// A Cookie field is a list of name=value pairs separated by ";". Each pair is
// trimmed of blanks (space and tab) at both ends and split at its first "=";
// a pair without "=" names no cookie and is passed over. Names compare
// exactly (case kept); a value is taken as it stands, quotes included. Every
// Cookie field is read, in order, so a name may yield several values: the
// browser sends the cookie of the most specific path first, and a caller that
// wants one value checks each in turn. Nothing is copied and nothing is
// limited here: the size of the head is bounded by the server before any of
// this runs, and one pass over it is linear.
#pragma once

#include <string_view>
#include <vector>

#include "lib/http/header.hpp"

namespace veldrin::http {

// Every value of the cookie `name`, in the order the fields send them.
std::vector<std::string_view> CookieValues(const Header& headers, std::string_view name);

}  // namespace veldrin::http
