// SPDX-License-Identifier: Apache-2.0
// Webhook events: what one confirmed regression (or improvement) says to a
// receiver, the signature that proves the server sent it, and one delivery
// attempt over HTTP or HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "regression.hpp"

// Everything an event says, gathered by the notifier.
struct WebhookFacts {
  std::string Id;  // the delivery's identifier, also in a header
  std::string Host;
  std::string Slug;  // the run the mark belongs to
  int64_t GeneratedNs = 0;
  int64_t CreatedNs = 0;  // when the mark was found
  FigureMark Mark;
  std::string PublicURL;  // no trailing "/"
};

// "regression" or "improvement".
const char* eventName(MarkKind kind);
// The event's JSON body (the exact bytes that are signed and sent).
std::string webhookBody(const WebhookFacts& facts);
// The one line that chat tools show: "node-3: STREAM triad −21% (45120 MiB/s
// against 57300) since kernel A → B; <report URL>".
std::string webhookText(const WebhookFacts& facts);

// "sha256=" and the lower-case hex HMAC-SHA256 of body under secret.
std::string webhookSignature(const std::string& secret, const std::string& body);
// 128 random bits as 32 hex digits, from getrandom(2).
std::string newDeliveryId();

// The headers of a delivery beside Content-Type.
inline constexpr const char* kSignatureHeader = "X-Torvane-Signature-256";
inline constexpr const char* kDeliveryHeader = "X-Torvane-Delivery";
inline constexpr const char* kEventHeader = "X-Torvane-Event";

struct DeliveryLimits {
  // Resolving, connecting, the TLS handshake, the request and the reply
  // together.
  std::chrono::milliseconds Attempt{10000};
  // Reply bytes read at most: the status line and headers must fit; the
  // body is never read.
  size_t ReplyBytes = 16384;
};

// A URL a delivery can be sent to: http or https, a host, a port, a target.
struct WebhookUrl {
  bool Tls = false;
  std::string Host;
  std::string Port;
  std::string Target;  // path and query, "/" at least
};
// The parts of an http:// or https:// URL; an error names what is wrong.
Result<WebhookUrl> parseWebhookUrl(const std::string& url);

// POSTs body to url with the headers and returns the reply's status; an
// error when no status came within the limits. HTTPS checks the peer's
// certificate against the system's authorities and the URL's host name.
Result<int> postWebhook(const WebhookUrl& url, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers, const DeliveryLimits& limits);
