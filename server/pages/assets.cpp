// SPDX-License-Identifier: Apache-2.0
#include "pages.hpp"

// The bytes of server/assets/ and schema/openapi.json, placed by the
// generated server_assets.S.
extern "C" const char torvane_asset_style_start[];
extern "C" const char torvane_asset_style_end[];
extern "C" const char torvane_asset_icon_start[];
extern "C" const char torvane_asset_icon_end[];
extern "C" const char torvane_asset_openapi_start[];
extern "C" const char torvane_asset_openapi_end[];

// Both arguments are pointers, so the view spans start to end and no terminating zero is implied:
// pass it on with its size, not as a C string. The bytes are part of the program and the view
// never dangles.
std::string_view styleSheet() { return std::string_view(torvane_asset_style_start, torvane_asset_style_end); }

std::string_view iconSvg() { return std::string_view(torvane_asset_icon_start, torvane_asset_icon_end); }

std::string_view openAPIDescription() {
  return std::string_view(torvane_asset_openapi_start, torvane_asset_openapi_end);
}
