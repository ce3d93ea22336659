// SPDX-License-Identifier: Apache-2.0
// The server's HTML pages: one report, a comparison, a host's history and
// the browse page with its fleet panel, one file each (report_page.cpp,
// compare_page.cpp, host_page.cpp, browse_page.cpp) around one frame
// (frame.cpp). Rendering only: each page is built from plain data that the
// handlers (pages_http.cpp) fetch from the Store, so the pages can be checked
// without a server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "figures.hpp"
#include "history.hpp"
#include "ranking.hpp"
#include "records.hpp"

// One stored report as the pages see it.
struct ReportView {
  std::string Slug;
  int64_t ReceivedNs = 0;
  Report Decoded;
  FigureValues Figures{};
  bool Unlisted = false;  // the report page says so
};

std::string reportPage(const ReportView& report, const FigureRanks& ranks);
// The first report is the baseline.
std::string comparePage(const std::vector<ReportView>& reports);

// latest: the host's newest report, whose platform and warnings lead the page;
// settings: the detector's, which the page explains.
std::string hostPage(const std::string& host, const HostHistory& history, const ReportView& latest,
                     const RegressionSettings& settings);

// The browse page's filters, sort and page, as parsed from its query.
struct BrowseQuery {
  std::string Chip, Host, Distribution;
  std::optional<bool> GPU;           // with GPU figures or without; none = either
  std::optional<bool> Warnings;      // none = either
  std::optional<size_t> SortFigure;  // none = newest first
  int Page = 1;                      // from 1
};
inline constexpr int kBrowsePageSize = 50;
struct BrowseRow {
  std::string Slug;
  std::string Host, Chip, Distribution;
  std::string GPU;                    // the platform's graphics devices
  std::vector<std::string> Warnings;  // the report's warning texts
  int64_t TimeNs = 0;
  bool HasWarnings = false;
  FigureValues Figures{};
};
// The fleet panel lists this many hosts, worst first, and counts the rest.
inline constexpr size_t kFleetShown = 25;
// rows: this page's reports; more: whether a next page exists.
std::string browsePage(const BrowseQuery& query, const std::vector<BrowseRow>& rows, bool more,
                       const std::vector<FleetEntry>& fleet);

// 404, 400 and other error pages, through the same frame.
std::string errorPage(int status, std::string_view message);

// The style sheet served at kStylePath, and the icon at kIconPath.
inline constexpr std::string_view kStylePath = "/static/torvane.css";
inline constexpr std::string_view kIconPath = "/static/icon.svg";
std::string_view styleSheet();
std::string_view iconSvg();
// The API's OpenAPI 3.1 description, as schema/openapi.json holds it.
std::string_view openAPIDescription();
