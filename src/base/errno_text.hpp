#pragma once

#include <string>

namespace base {

/// The system's wording for an errno inside a longer message ("open /x: no such file or
/// directory"): the C library's text with a lower-case first letter.
std::string ErrnoText(int err);

/// Reads the open file `fd` to its end, appending to `out`; an interrupted read is tried again.
/// 0, or the errno of the read that failed.
int ReadToEnd(int fd, std::string& out);

}  // namespace base
