// SPDX-License-Identifier: Apache-2.0
#include "reply.hpp"

#include <nlohmann/json.hpp>

namespace reply {

namespace {

// For replies that are not pages: nothing may be loaded and nobody may frame them. page() replaces
// it with the policy below.
constexpr const char* kDefaultPolicy = "default-src 'none'; frame-ancestors 'none'";
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// Replaces the value of a header already there, else appends it. Names are compared with their
// case, so an override must spell the name as send does, or the reply carries both.
void setHeader(HttpReply& res, std::string name, std::string value) {
  for (auto& [k, v] : res.Headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  res.Headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

void send(HttpReply& res, int status, std::string_view contentType, std::string body, const HeaderList& extra) {
  res.Status = status;
  // Headers set on res before the call are lost; a caller passes its own through extra or sets
  // them afterwards.
  res.Headers.clear();
  res.Headers.reserve(7 + extra.size());
  res.Headers.emplace_back("Cache-Control", "no-store");
  res.Headers.emplace_back("Content-Security-Policy", kDefaultPolicy);
  // A 204 has no content, and so no type.
  if (!contentType.empty()) res.Headers.emplace_back("Content-Type", std::string(contentType));
  res.Headers.emplace_back("Referrer-Policy", "no-referrer");
  res.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.Headers.emplace_back("X-Frame-Options", "DENY");
  // Applied last, so that an extra header can override a default such as Cache-Control.
  for (const auto& [k, v] : extra) setHeader(res, k, v);
  res.Body = std::move(body);
}

void page(HttpReply& res, int status, std::string html) {
  send(res, status, "text/html; charset=utf-8", std::move(html));
  // Has to come after send, which clears the headers and writes the default policy. Replacing
  // matters: browsers enforce every policy they are sent, so the strict one would still block the
  // style sheet.
  setHeader(res, "Content-Security-Policy", kPagePolicy);
}

void asset(HttpReply& res, std::string_view contentType, std::string_view body) {
  send(res, 200, contentType, std::string(body));
}

void error(HttpReply& res, int status, std::string_view message, const HeaderList& extra) {
  nlohmann::json j = {{"error", std::string(message)}};
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; by default dump would
  // throw on them.
  send(res, status, "application/json", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), extra);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 410:
      return "gone";
    case 405:
      return "method not allowed";
    case 408:
      return "request timeout";
    case 413:
      return "body too large";
    case 414:
      return "URI too long";
    case 415:
      return "unsupported media type";
    case 416:
      return "range not satisfiable";
    case 417:
      return "expectation failed";
    case 429:
      return "too many requests";
    case 431:
      return "header fields too large";
    case 503:
      return "service unavailable";
    default:
      // Codes not listed still get a text: 502 reads "internal error", 409 "request refused".
      return status >= 500 ? "internal error" : "request refused";
  }
}

}  // namespace reply
