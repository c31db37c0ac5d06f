/*
 * Implements errors as chains of shared immutable records, along with two errno helpers. New and
 * Wrap each allocate a record whose address is the error's identity, and Is walks the causes
 * comparing addresses, not texts.
 */
#include "base/error.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/errno_text.hpp"

namespace base {

struct Error::Impl {
  std::string text;
  Error cause;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), Error{}}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::move(cause)}));
}

const std::string& Error::text() const noexcept {
  // Static because text() returns a reference, which must stay valid after the call.
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

Error Error::cause() const { return impl_ ? impl_->cause : Error{}; }

bool Error::Is(const Error& target) const noexcept {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p == target.impl_.get()) return true;
  }
  // The loop does not visit empty errors, so this is where empty matches empty; a set error does
  // not match an empty target.
  return !impl_ && !target.impl_;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: the text may be a static string instead of `buf`.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // The cast matters because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int ReadToEnd(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      // Bytes read before the failure stay in `out`.
      return errno;
    }
  }
}

}  // namespace base
