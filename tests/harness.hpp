// The fixture under its old name, for bench/load.cpp, which still includes it: everything now
// lives in tests/support/session.hpp. New code includes that directly.
// SPDX-License-Identifier: MIT
#pragma once

#include "tests/support/session.hpp"
