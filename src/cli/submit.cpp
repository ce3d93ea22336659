// SPDX-License-Identifier: Apache-2.0
#include "submit.hpp"

#include "http_client.hpp"
#include "json.hpp"
#include "util.hpp"
#include "version.hpp"

Result<std::string> submitReport(const std::string& serverBaseURL, const Report& report) {
  Result<std::string> r;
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
  call.Headers = {"Content-Type: application/json"};
  call.Body = std::move(body.value);
  // A reply is a URL or a short error; more is not a reply of ours.
  call.MaxReplyBytes = 1 << 20;
  auto answer = httpCall(call);
  if (answer.err) {
    r.err = answer.err;
    return r;
  }
  const long status = answer.value.Status;
  auto decoded = decodeSubmitResponse(answer.value.Body);
  if (status < 400) {
    if (decoded.URL.empty()) {
      r.err = Error("server did not return a URL");
      return r;
    }
    // Printed on the terminal: a server must not be able to steer it.
    r.value = escapeControls(decoded.URL);
    return r;
  }
  std::string text = escapeControls(httpStatusText(status, answer.value.Phrase));
  r.err = Error(decoded.Error.empty() ? text : text + ": " + escapeControls(decoded.Error));
  return r;
}
