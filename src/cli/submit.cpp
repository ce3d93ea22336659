// SPDX-License-Identifier: Apache-2.0
#include "submit.hpp"

#include <string_view>

#include "http_client.hpp"
#include "json.hpp"
#include "util.hpp"
#include "version.hpp"

namespace {

// The status line and the server's error text, safe to print.
std::string refusal(const HttpAnswer& a) {
  // Decoding cannot fail: a body that is not JSON leaves Error empty, and the status text then
  // stands alone.
  const SubmitResponse decoded = decodeSubmitResponse(a.Body);
  std::string text = escapeControls(httpStatusText(a.Status, a.Phrase));
  return decoded.Error.empty() ? text : text + ": " + escapeControls(decoded.Error);
}

}  // namespace

// Works in steps that each return early on failure: encode, send, check the status, check the
// reply. r.value is filled only after the last check, so an error comes with an empty Submitted.
Result<Submitted> submitReport(const std::string& serverBaseURL, const Report& report, const SubmitOptions& options) {
  Result<Submitted> r;
  // Trailing slashes are dropped so that the path joins with exactly one. A base of nothing but
  // slashes ends up empty and selects defaultServerURL below.
  std::string base = serverBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto body = encodeReport(report, JsonStyle::Compact);
  if (body.err) {
    r.err = body.err.wrap("encode report: ");
    return r;
  }
  HttpCall call;
  call.Method = "POST";
  call.URL = (base.empty() ? std::string(defaultServerURL) : base) + "/api/submit";
  if (options.Unlisted) call.URL += "?unlisted=yes";
  call.Headers = {"Content-Type: application/json"};
  if (!options.Bearer.empty()) call.Headers.push_back("Authorization: Bearer " + options.Bearer);
  call.Body = std::move(body.value);
  // A reply is a URL or a short error; more is not a reply of ours.
  call.MaxReplyBytes = 1 << 20;
  auto answer = httpCall(call);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  // A status below 400 is not yet success: the reply must still carry a URL.
  if (answer.value.Status >= 400) {
    r.err = Error(refusal(answer.value));
    return r;
  }
  const SubmitResponse decoded = decodeSubmitResponse(answer.value.Body);
  if (decoded.URL.empty()) {
    r.err = Error("server did not return a URL");
    return r;
  }
  // Printed on the terminal: a server must not be able to steer it.
  r.value.URL = escapeControls(decoded.URL);
  // A token is hex digits; anything else is not one this program will print.
  if (!decoded.DeleteToken.empty() && decoded.DeleteToken.size() <= 256 &&
      decoded.DeleteToken.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
    r.value.DeleteToken = decoded.DeleteToken;
  // A token left out above is not an error, as the report is stored either way.
  return r;
}

std::optional<std::string> deleteURL(const std::string& reportURL) {
  const std::string_view url = reportURL;
  // The API form is tried first: in "host/r/api/reports/abc" the "/r/" marker would find a slug
  // with slashes and give up.
  for (std::string_view marker : {std::string_view("/api/reports/"), std::string_view("/r/")}) {
    // The last occurrence counts, so a server path that itself contains the marker stays in the
    // prefix.
    const size_t at = url.rfind(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view slug = url.substr(at + marker.size());
    // A slash, query or fragment ends the search without trying the other marker: "host/r/abc?x=1"
    // gives none, while "host/r/abc" becomes "host/api/reports/abc".
    if (slug.empty() || slug.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    return std::string(url.substr(0, at)) + "/api/reports/" + std::string(slug);
  }
  return std::nullopt;
}

Result<DeleteOutcome> deleteReport(const std::string& reportURL, const std::string& token) {
  // The default value is Deleted, the first enumerator, so callers must test err before reading
  // value.
  Result<DeleteOutcome> r;
  const auto target = deleteURL(reportURL);
  // Checked before the call is built, so the token is not sent for an address of another form.
  if (!target) {
    r.err = Error("not the address of a report (.../r/CODE): " + escapeControls(reportURL));
    return r;
  }
  HttpCall call;
  call.Method = "DELETE";
  call.URL = *target;
  call.Headers = {"Authorization: Bearer " + token};
  call.FollowRedirects = false;
  auto answer = httpCall(call);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  switch (answer.value.Status) {
    case 200:
    case 204:
      r.value = DeleteOutcome::Deleted;
      break;
    case 401:
    case 403:
      r.value = DeleteOutcome::Refused;
      break;
    case 404:
      r.value = DeleteOutcome::NotFound;
      break;
    case 410:
      r.value = DeleteOutcome::AlreadyDeleted;
      break;
    default:
      // Also reached by success codes other than 200 and 204, such as 202.
      r.err = Error(refusal(answer.value));
  }
  return r;
}
