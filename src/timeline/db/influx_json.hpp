#pragma once

#include <string_view>

#include "base/error.hpp"
#include "timeline/db/influx_client.hpp"

namespace timeline::db {

/// Decodes the body of a query answer. Keys are matched without regard to letter case (an exact
/// match wins) and unknown keys are ignored; a value of the wrong JSON type fails the decode.
/// Numbers keep the decimal text the server sent (an integer's text is its canonical decimal
/// form, which is what the server sends; "-0" comes back as "0").
base::Result<Response> ParseResponse(std::string_view body);

}  // namespace timeline::db
