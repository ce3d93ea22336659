// SPDX-License-Identifier: Apache-2.0
#include "webhook.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "html.hpp"
#include "json.hpp"
#include "tokens.hpp"

namespace {

using json = nlohmann::ordered_json;

// snprintf never writes past b, so a number that needs more than 63 characters comes out cut.
std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string timeText(int64_t ns) {
  return timestampText(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns)));
}

std::string reportUrl(const WebhookFacts& f) { return f.PublicURL + "/r/" + f.Slug; }
// The host is escaped for its place in the path; the slug goes in as it is.
std::string hostUrl(const WebhookFacts& f) { return f.PublicURL + "/host/" + urlComponent(f.Host); }

// Control characters would break the one line a chat tool shows.
std::string oneLine(std::string_view s) {
  // The cast matters where char is signed: the bytes of a UTF-8 character, 0x80 and up, would
  // otherwise be negative, compare below 0x20 and turn into spaces.
  std::string out;
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  return out;
}

}  // namespace

const char* eventName(MarkKind kind) { return kind == MarkKind::Improvement ? "improvement" : "regression"; }

std::string webhookText(const WebhookFacts& f) {
  // Mark.Figure is used as an index into kFigures without a check, here and in webhookBody, so the
  // caller must pass a valid one.
  const Figure& fig = kFigures[f.Mark.Figure];
  // A Change of -0.213 is -21.3 here. The sign is written as text and fabs drops the number's own,
  // giving "−21.3%".
  const double pct = f.Mark.Change * 100;
  // U+2212 for the minus, as the pages write it.
  std::string change = (pct < 0 ? "\xE2\x88\x92" : "+") + fixed(std::fabs(pct), 1) + "%";
  std::string text = std::string(f.Mark.Kind == MarkKind::Improvement ? "Improvement" : "Regression") + " on " +
                     oneLine(f.Host) + ": " + std::string(fig.Label) + " " + change + " (" +
                     fixed(f.Mark.Value, fig.Decimals) + " " + std::string(fig.Unit) + " against " +
                     fixed(f.Mark.Baseline, fig.Decimals) + ")";
  // The first change follows "since" and later ones a comma; with no changes the sentence goes
  // straight on to the link.
  for (size_t i = 0; i < f.Mark.PlatformChanges.size(); ++i) {
    const auto& c = f.Mark.PlatformChanges[i];
    text += (i == 0 ? " since " : ", ") + c.Field + " " + oneLine(c.From) + " \xE2\x86\x92 " + oneLine(c.To);
  }
  return text + " " + reportUrl(f);
}

std::string webhookBody(const WebhookFacts& f) {
  const Figure& fig = kFigures[f.Mark.Figure];
  // Started as an array so that a mark without platform changes sends [] and not null.
  json changes = json::array();
  for (const auto& c : f.Mark.PlatformChanges) changes.push_back({{"field", c.Field}, {"from", c.From}, {"to", c.To}});
  json j = {
      {"id", f.Id},
      {"event", eventName(f.Mark.Kind)},
      {"created_at", timeText(f.CreatedNs)},
      {"host", f.Host},
      {"figure", {{"key", fig.Name}, {"label", fig.Label}, {"unit", fig.Unit}, {"lower_is_better", fig.LowerIsBetter}}},
      {"change", f.Mark.Change},
      {"value", f.Mark.Value},
      {"baseline", f.Mark.Baseline},
      {"platform_changes", std::move(changes)},
      {"report", {{"slug", f.Slug}, {"url", reportUrl(f)}, {"generated_at", timeText(f.GeneratedNs)}}},
      {"host_url", hostUrl(f)},
      {"text", webhookText(f)},
  };
  // With the default handler, a string that is not valid UTF-8 would make dump throw; here its bad
  // bytes become U+FFFD and the event still goes out.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string webhookSignature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC sets n to the digest's length, 32 for SHA-256, so 64 hex digits follow the prefix.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
  return "sha256=" + hex(mac, n);
}

std::string newDeliveryId() { return randomHex(16); }
