#pragma once

// Content sniffing for responses whose handler set no Content-Type: the type a browser would
// infer from the first 512 bytes of the body ("text/plain; charset=utf-8" for an empty body).

#include <string>
#include <string_view>

namespace tarnwell::web {

std::string DetectContentType(std::string_view data);

}  // namespace tarnwell::web
