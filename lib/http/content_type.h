#pragma once
#include <string>
#include <string_view>

namespace tv::http {

// Media type for a file name's extension (case-insensitive), or empty text.
std::string_view ContentTypeByName(std::string_view file_name);

// Media type guessed from the first bytes of a body: XML, HTML, a few image
// and archive signatures, plain text when no control bytes appear, else
// application/octet-stream.
std::string_view DetectContentType(std::string_view data);

}  // namespace tv::http
