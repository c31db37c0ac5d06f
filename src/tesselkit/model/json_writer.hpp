#pragma once

#include <string>

#include "base/error.hpp"
#include "tesselkit/model/values.hpp"

namespace tesselkit::model {

/// Writes `value` as compact JSON the way the hub core's other clients write it: keys in the
/// order held, "<", ">" and "&" escaped as \u003c \u003e \u0026, floating-point numbers in
/// their shortest form without a trailing ".0" (exponent form below 1e-6 and from 1e21 on).
/// NaN and infinities cannot be written and fail with "json: unsupported value: NaN".
base::Result<std::string> WriteCompact(const OrderedJson& value);

}  // namespace tesselkit::model
