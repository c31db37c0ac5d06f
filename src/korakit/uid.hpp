#pragma once

#include <string>

namespace korakit {

/// A random version-4 UUID in its 36-character lower-case form.
std::string NewUID();

}  // namespace korakit
