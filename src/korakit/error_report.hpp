#pragma once

#include <string>

#include "base/error.hpp"
#include "korakit/message.hpp"

namespace korakit {

/// The standard error report ("evt.error.report"): `text` as the string value, and the
/// properties "src" and, when `err` is not empty, "msg".
KoraMessage GenErrorReport(std::string text, const base::Error& err, std::string src,
                           std::string service);

}  // namespace korakit
