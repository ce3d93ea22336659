// SPDX-License-Identifier: Apache-2.0
// The HTTP API: thin handlers that decode, validate, call the store and reply
// through reply::. Also the submission's admission checks and the request log.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "history.hpp"
#include "httpd.hpp"
#include "netaddr.hpp"
#include "notifier.hpp"
#include "storage.hpp"
#include "tokens.hpp"

struct ApiConfig {
  std::string PublicURL;  // no trailing "/"
  size_t MaxBody = 1 << 20;
  int RateLimit = 60;            // per minute and client address; 0 = off
  int ReadLimit = 1200;          // other requests per minute and client address; 0 = off
  std::vector<Cidr> SubmitFrom;  // empty = anyone
  FILE* Log = stderr;            // one line per request; null = none
  // The operator's tokens (delete any report, list unlisted ones) and the
  // fleet's (a submission needs one); null = none.
  const TokenFile* AdminTokens = nullptr;
  const TokenFile* SubmitTokens = nullptr;
  Notifier* Notify = nullptr;  // told of each report stored; null = no webhooks
};

// Installs the routes, the submission's admission checks, the limit on
// reads and the log. histories: shared with the pages, so that both show
// the same marks.
void installApi(Router& router, Store& store, const ApiConfig& config, Histories& histories);

// 12 characters of RFC 4648 base32 (lower case) from the system's secure
// random source.
std::string newSlug();
