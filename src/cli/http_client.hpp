// SPDX-License-Identifier: Apache-2.0
// One HTTP exchange with a results server, through libcurl loaded at run
// time: https only to https on redirects, certificates checked, a time limit
// and a cap on the reply that is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct HttpCall {
  std::string Method = "GET";  // GET, POST (with Body) or another verb without a body
  std::string URL;
  std::vector<std::string> Headers;  // "Name: value"
  std::string Body;
  size_t MaxReplyBytes = 1 << 20;  // more is not read (HttpAnswer::Truncated)
  long TimeoutMs = 15000;          // for the whole exchange
  // Off for a request that carries a secret meant for this address only: a
  // redirect is then the reply.
  bool FollowRedirects = true;
};

struct HttpAnswer {
  long Status = 0;
  std::string Phrase;  // the server's reason phrase, "" over HTTP/2
  std::string Body;
  bool Truncated = false;
};

// The reply, whatever its status; an error only when no reply arrived (the
// error names the request: Post "URL": reason).
Result<HttpAnswer> httpCall(const HttpCall& call);

// The status text of an HTTP reply: code, space, reason phrase ("404 Not Found").
// The server's own phrase is used when given, the standard one otherwise.
std::string httpStatusText(long code, std::string_view serverPhrase);
