// SPDX-License-Identifier: Apache-2.0
// SQL of the pages' queries, shared by the back-ends. Only our own column
// names go into the text; every value is a parameter.
#pragma once

#include <functional>
#include <string>

#include "storage.hpp"

// The pages' queries leave unlisted reports out.
// Parameters in order: [host], [chip], [distribution], limit, offset.
std::string browseSql(const BrowseFilter& filter, const std::function<std::string(int)>& param);
// Parameter: how many per host. Columns as in the list query.
std::string latestPerHostSql(const std::function<std::string(int)>& param);
// Parameters: after id, limit. Columns: id, chip, host, the figures, slug,
// distribution, received_ns, generated_ns, has_warnings (see readFigureRow).
std::string figuresAfterSql(const std::function<std::string(int)>& param);
