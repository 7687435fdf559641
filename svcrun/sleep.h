// A wait of a given time.
#pragma once

namespace svcstart::platform {

// SleepFor waits milliseconds.
void SleepFor(int milliseconds);

}  // namespace svcstart::platform
