// SPDX-License-Identifier: Apache-2.0
// The parts of the HTTP layer that need no network: requests' accessors,
// target decoding and route matching.
#include <cctype>

#include "httpd.hpp"

namespace {

// For header names, whose case does not matter in HTTP. The casts are needed because tolower is
// undefined for negative values, which a plain char can hold.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value of one hex digit, or -1, by which percentDecode recognises a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a pattern into what find compares: "/r/{}/x" becomes Prefix "/r/" and Suffix "/x", with
// one segment captured between them. A final "{*}" captures the rest, slashes included. Without a
// placeholder the whole pattern is the Prefix and Match keeps its default.
Router::Route parsePattern(std::string method, std::string pattern) {
  Router::Route r;
  r.Method = std::move(method);
  r.Pattern = pattern;
  if (pattern.ends_with("{*}")) {
    r.Match = Router::Route::Rest;
    pattern.resize(pattern.size() - 3);
  } else if (const size_t at = pattern.find("{}"); at != std::string::npos) {
    r.Match = Router::Route::Segment;
    r.Suffix = pattern.substr(at + 2);
    pattern.resize(at);
  }
  r.Prefix = std::move(pattern);
  return r;
}

Router::Route postRoute(std::string pattern, size_t maxBody, Admission admit) {
  Router::Route r = parsePattern("POST", std::move(pattern));
  r.Admit = std::move(admit);
  r.MaxBody = maxBody;
  return r;
}

}  // namespace

bool HttpRequest::hasParam(std::string_view name) const {
  for (const auto& [k, v] : Query)
    if (k == name) return true;
  return false;
}

// The first of several equal names wins. Names are compared with their case, unlike those of
// headers.
std::string HttpRequest::param(std::string_view name) const {
  for (const auto& [k, v] : Query)
    if (k == name) return v;
  return "";
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) return true;
  return false;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) return v;
  return "";
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two characters after the '%'. A cut-off or malformed one, such as "%4" at
    // the end or "%zz", is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the '%'. "%2F" thus gives 2 * 16 + 15 =
        // 47, a slash.
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

void parseTarget(std::string_view target, std::string& path, HeaderList& query) {
  const size_t q = target.find('?');
  // The target is split before it is decoded, so an encoded "%3F" stays part of the path. A '+' is
  // a space only in the query.
  path = percentDecode(target.substr(0, q), false);
  query.clear();
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    // Drops items without a name, such as "=x" or the gap in "a=1&&b=2". A name without '=' is
    // kept with an empty value.
    if (key.empty()) continue;
    query.emplace_back(percentDecode(key, true),
                       eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1), true));
  }
}

void Router::get(std::string pattern, Handler handler) {
  Route r = parsePattern("GET", std::move(pattern));
  r.Handle = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::del(std::string pattern, Handler handler) {
  Route r = parsePattern("DELETE", std::move(pattern));
  r.Handle = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::post(std::string pattern, size_t maxBody, Admission admit, Handler handler) {
  Route r = postRoute(std::move(pattern), maxBody, std::move(admit));
  r.Handle = std::move(handler);
  routes_.push_back(std::move(r));
}

// Differs from the overload above only in filling HandleLater instead of Handle.
void Router::post(std::string pattern, size_t maxBody, Admission admit, LaterHandler handler) {
  Route r = postRoute(std::move(pattern), maxBody, std::move(admit));
  r.HandleLater = std::move(handler);
  routes_.push_back(std::move(r));
}

// Routes are tried in the order they were added and the first match wins. When none matches,
// capture is left as it was.
const Router::Route* Router::find(const std::string& method, const std::string& path, std::string& capture) const {
  // HEAD finds the GET routes, so they need no second registration.
  const std::string_view m = method == "HEAD" ? std::string_view("GET") : std::string_view(method);
  for (const Route& r : routes_) {
    if (r.Method != m) continue;
    if (r.Match == Route::Exact) {
      if (path != r.Prefix) continue;
      capture.clear();
      return &r;
    }
    // The <= demands at least one captured character, so "/r/" does not match "/r/{}". It also
    // keeps prefix and suffix from overlapping in a short path, which would make the length below
    // wrap.
    if (path.size() <= r.Prefix.size() + r.Suffix.size() || !path.starts_with(r.Prefix) || !path.ends_with(r.Suffix))
      continue;
    std::string rest = path.substr(r.Prefix.size(), path.size() - r.Prefix.size() - r.Suffix.size());
    // The path is already decoded here, so an encoded slash also ends a segment.
    if (r.Match == Route::Segment && rest.find('/') != std::string::npos) continue;
    capture = std::move(rest);
    return &r;
  }
  return nullptr;
}
