#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace site {

/// A failed file operation in the form the service reports it everywhere: "open /p: no such
/// file or directory" — the operation, the path, and the system's text for `errnum`.
base::Error PathError(std::string_view op, const std::string& path, int errnum);

}  // namespace site
