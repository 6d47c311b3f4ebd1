#pragma once

// The standard reason phrases of HTTP status codes, as the status lines this system writes carry
// them. Constant; safe from any thread.

#include <string_view>

namespace tarnwell::web {

// The standard reason phrase of a status code, or the empty text.
std::string_view StatusText(int code);

}  // namespace tarnwell::web
