// Content sniffing: the type of a resource told by its first bytes.
//
// DetectContentType follows the MIME Sniffing Standard's rules for a
// resource of unknown type, scriptable types included (HTML, XML, PDF and
// PostScript), then images, audio and video, archives, and finally text
// versus binary data. It looks at no more than the first kSniffLen bytes
// and always answers: "application/octet-stream" when nothing matches.
// Text types carry their charset ("text/plain; charset=utf-8").
#pragma once

#include <cstddef>
#include <string_view>

namespace veldrin::http {

inline constexpr size_t kSniffLen = 512;

std::string_view DetectContentType(std::string_view data);

}  // namespace veldrin::http
