#pragma once

// The encoding tests still name the capture by this path and namespace; it is the shared one.

#include "support/log_capture.hpp"

namespace tesselkit_test {

using testsupport::LogCapture;
using testsupport::LogLine;

}  // namespace tesselkit_test
