#pragma once
// Content-type detection from the first bytes of a body, the way browsers
// label content (at most the first 512 bytes are considered).

#include <string>
#include <string_view>

namespace http {

// Always a valid media type: "application/octet-stream" when nothing else fits.
std::string DetectContentType(std::string_view data);

}  // namespace http
