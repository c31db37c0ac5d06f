#include "notification/errors.hpp"

namespace notification {

const base::Error errIgnore = base::Error::New("ignore");
const base::Error errUnsupportedAlarm =
    base::Error::New("DISCARDING the message, no event name, unsupported alarm");
const base::Error errDeviceNotFound = base::Error::New("device was not found");

}  // namespace notification
