#pragma once

#include <string>

namespace base {

/// The system's wording for an errno inside a longer message ("open /x: no such file or
/// directory"): the C library's text with a lower-case first letter.
std::string ErrnoText(int err);

}  // namespace base
