/*
 * Joins operation, path and system text; `errnum` is a parameter, so callers can save `errno`
 * first.
 */
#include "site/path_error.hpp"

#include "base/errno_text.hpp"
#include "base/gofmt.hpp"

namespace site {

base::Error PathError(std::string_view op, const std::string& path, int errnum) {
  return base::Errorf("%s %s: %s", op, path, base::ErrnoText(errnum));
}

}  // namespace site
