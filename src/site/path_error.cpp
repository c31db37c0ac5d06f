#include "site/path_error.hpp"

#include <cctype>
#include <cstring>

#include "base/gofmt.hpp"

namespace site {

base::Error PathError(std::string_view op, const std::string& path, int errnum) {
  char buf[256];
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // The system's texts start with a capital; inside a longer message they read lower-case.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Errorf("%s %s: %s", op, path, text);
}

}  // namespace site
