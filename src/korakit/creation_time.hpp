#pragma once

#include <chrono>
#include <string>

namespace korakit {

/// The creation time text of a message: `t` in the zone `utc_offset` east of UTC, as
/// 2024-05-01T13:45:10.12+02:00; milliseconds only when not zero (truncated, trailing zeros
/// dropped), Z for a zero offset.
std::string FormatCreationTime(std::chrono::system_clock::time_point t,
                               std::chrono::seconds utc_offset);

/// `FormatCreationTime` in the process's local zone.
std::string LocalCreationTime(std::chrono::system_clock::time_point t);

}  // namespace korakit
