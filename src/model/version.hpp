// SPDX-License-Identifier: Apache-2.0
#pragma once

// Fixed text constants, each a single object shared by every includer.
inline constexpr const char* programVersion = "2026.09.07-2";
inline constexpr const char* defaultServerURL = "https://results.torvane.dev";
