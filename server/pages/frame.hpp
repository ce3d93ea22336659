// SPDX-License-Identifier: Apache-2.0
// What every page shares: the document around a page's body, the links
// between pages, how a host is named, and the blocks that several pages show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "html.hpp"

inline std::string str(std::string_view s) { return std::string(s); }

// The whole document around body: head, style sheet and icon from this
// server only. Every page goes through here.
std::string frame(const std::string& title, const std::string& body);

// "/host/NAME", or "/host?name=NAME" for a name that is not a usable segment.
std::string hostHref(const std::string& host);
std::string reportHref(const std::string& slug);
// The host name, or "(no host name)" for a report without one.
std::string hostLabel(const std::string& host);

// The report's warnings as a list under a heading; nothing when there are none.
void warningsBlock(Html& h, const std::vector<std::string>& warnings);
