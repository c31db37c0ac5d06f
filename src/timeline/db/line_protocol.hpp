#pragma once

// The InfluxDB 1.x line-protocol encoder.
//
// Tag keys, tag values and field keys get a backslash before each comma, space and equals
// sign; the measurement before each comma and space. String field values are quoted, with a
// backslash before each backslash and double quote; integers carry the "i" suffix; floats are
// written in their shortest exact form; timestamps are integers in the given precision.
// Tags with an empty value are left out (the protocol has no empty tag value).
//
// Tag and field text comes from outside (notification properties become tags), so the
// encoder guarantees one line per point and one tag per tag entry whatever the text holds. The
// server cannot carry some text in the measurement, tag keys, tag values and field keys; there
// it stores this safe form:
//   - a line feed or carriage return becomes a space (the server ends a line at every line
//     feed; a carriage return goes the same way so a CR LF pair reads back as two spaces);
//   - a backslash right before a character escaped in that place (comma, space, equals sign;
//     in the measurement comma and space) or at the end of the text becomes a slash: the server's
//     scanners read such a backslash as an escape of the delimiter that follows it and cannot agree
//     on any escaped form of it ("a\,b" reads back as "a/,b", "end\" as "end/"). In the
//     measurement and field keys the server also drops a backslash before a double quote or an
//     equals sign, so there a backslash before either becomes a slash too ("a\"b" reads back as
//     "a/"b"). Every other backslash is kept as it is.
// Every other byte, other control characters included, is carried as it is (bytes that are not
// UTF-8 come back from the server's JSON as replacement characters). String field values carry
// every byte, line breaks included, and read back exactly.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "timeline/db/influx_client.hpp"

namespace timeline::db {

/// Appends the point's line, ending in a line feed. Fails, appending nothing, for a point the
/// server would refuse or misread: no measurement or one starting with "#" (a comment line), a
/// tab or a NUL (skipped as blank), no fields, an empty tag or field key, a float that is not
/// finite, or an unknown precision.
base::Error AppendLine(std::string& out, const Point& point, std::string_view precision);

}  // namespace timeline::db
