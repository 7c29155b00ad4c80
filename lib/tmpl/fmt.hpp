// printf-style formatting and quoting of template values (internal).
//
// Format is the templates' printf: verbs v s d q x X o b c e E f F g G t and
// %%, flags "-+# 0", width and precision (either may be * and taken from the
// operands). A verb that does not fit its operand is written as
// %!verb(kind=value), as are missing and extra operands: formatting never
// fails. QuoteText writes a text as a double-quoted literal with quotes,
// backslashes and control bytes escaped; %q uses it, and so do error
// messages that name a template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/value.hpp"

namespace veldrin::tmpl::internal {

// `s` between double quotes: \" \\ \n \t \r, other control bytes and DEL
// as \xHH, every other byte as it is.
std::string QuoteText(std::string_view s);

// printf: `f` with the verbs filled from `args` in order.
std::string Format(std::string_view f, const std::vector<const Value*>& args);

}  // namespace veldrin::tmpl::internal
