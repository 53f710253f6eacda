// The clock every relay module times its waits by: steady, so that a change of the system's time
// neither cuts a client off nor lets one wait for ever.
// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

namespace parlet::relay {

using Clock = std::chrono::steady_clock;

}  // namespace parlet::relay
