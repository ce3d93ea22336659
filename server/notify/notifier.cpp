// SPDX-License-Identifier: Apache-2.0
#include "notifier.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

using namespace std::chrono;

// A claimed event is hidden from other claims this long: longer than any
// attempt takes.
constexpr auto kLease = seconds(60);
// The sender looks at the outbox at least this often: another server on the
// same database may have queued events for this one's receivers too, or
// given back the ones it had claimed when it stopped.
constexpr auto kPoll = seconds(5);
// A full batch tells sendLoop that more may be due, and it claims again without waiting.
constexpr int kClaimBatch = 8;
// The waiting events are counted in the database at most this often.
constexpr auto kWaitingAge = seconds(2);
// At a stop, the hosts still to be judged are judged for at most this long:
// another server on the database would not judge them.
constexpr auto kJudgeDrain = seconds(10);

// What the log may show of a receiver: chat tools put their token in the
// path, so only the scheme, host and port.
std::string shownUrl(const std::string& url) {
  auto u = parseWebhookUrl(url);
  if (u.err) return "(bad URL)";
  return std::string(u.value.Tls ? "https://" : "http://") + u.value.Host + ":" + u.value.Port + "/...";
}

}  // namespace

// The 64 hex digits name a receiver in the outbox without storing its URL there. The key depends
// on the URL's exact bytes, so any change in its spelling makes another receiver.
std::string receiverKey(const std::string& url) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), md);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Doubles the first delay for each attempt after the first, up to the longest. With 10 s and 60 s,
// attempts 1, 2, 3 and 4 give 10, 20, 40 and 60 s. The loop stops once the limit is reached, so a
// high attempt count cannot overflow the delay.
milliseconds retryDelay(const WebhookConfig& config, int attempts) {
  milliseconds d = config.FirstRetry;
  for (int i = 1; i < attempts && d < config.LongestRetry; ++i) d *= 2;
  return std::min(d, config.LongestRetry);
}

Notifier::Notifier(Store& store, Histories& histories, std::unique_ptr<Outbox> outbox, WebhookConfig config)
    : store_(store), histories_(histories), outbox_(std::move(outbox)), config_(std::move(config)) {
  // The same URL configured twice falls on one key and gets each event once.
  for (const auto& u : config_.Urls) urls_[receiverKey(u)] = u;
}

// The flag is set under mu_ so that neither thread can miss it between testing its condition and
// going to sleep. The judge thread may still queue events while it drains after the sender has
// returned; those stay in the outbox.
Notifier::~Notifier() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  judgeCv_.notify_all();
  sendCv_.notify_all();
  if (judgeThread_.joinable()) judgeThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
}

void Notifier::start() {
  sendThread_ = std::thread([this] { sendLoop(); });
  judgeThread_ = std::thread([this] { judgeLoop(); });
}

// Only queues the host and wakes the judge thread, so the caller does not wait for the detector or
// for any receiver.
void Notifier::reportStored(const std::string& host, int64_t receivedNs) {
  {
    std::lock_guard lk(mu_);
    hosts_.emplace_back(host, receivedNs);
  }
  judgeCv_.notify_one();
}

DeliveryCounts Notifier::counts() {
  DeliveryCounts c;
  c.Delivered = delivered_;
  c.Failed = failed_;
  c.GivenUp = givenUp_;
  std::lock_guard lk(waitingMu_);
  const auto now = steady_clock::now();
  // A default time point means nothing was counted yet. A failed count gives -1 and is kept just
  // as long as a good one, so a database in trouble is not asked at every call.
  if (waitingAt_ == steady_clock::time_point{} || now - waitingAt_ >= kWaitingAge) {
    auto n = outbox_->waiting();
    waiting_ = n.err ? -1 : n.value;
    waitingAt_ = now;
  }
  c.Waiting = waiting_;
  return c;
}

void Notifier::log(const std::string& line) {
  if (!config_.Log) return;
  std::fprintf(config_.Log, "torvane-server: webhook: %s\n", line.c_str());
  std::fflush(config_.Log);
}

// Queues each host with reports in the recent window once, with the time of its oldest report
// there, so that one judgement covers them all.
Error Notifier::catchUp() {
  ListQuery newest;
  newest.Limit = 1;
  auto top = store_.list(newest);
  // An empty store returns here too, with no error, as there is nothing to judge.
  if (top.err || top.value.empty()) return top.err;
  ListQuery q;
  // The window is measured back from the newest report, not from the clock, so reports stored just
  // before a long downtime are still in it.
  q.SinceNs = top.value[0].Row.ReceivedNs - duration_cast<nanoseconds>(config_.CatchUp).count();
  q.Limit = 500;
  std::map<std::string, int64_t> since;  // host, its oldest report in the window
  for (;;) {
    auto page = store_.list(q);
    if (page.err) return page.err;
    for (const auto& r : page.value) {
      auto [it, fresh] = since.emplace(r.Row.Host, r.Row.ReceivedNs);
      if (!fresh) it->second = std::min(it->second, r.Row.ReceivedNs);
    }
    // A short page is the last one. When the rows fill the last page exactly, one more, empty page
    // ends the loop.
    if (static_cast<int>(page.value.size()) < q.Limit) break;
    // The Id goes with the time so that reports received in the same nanosecond can be told apart
    // across pages.
    q.After = ListCursor{page.value.back().Row.ReceivedNs, page.value.back().Id};
  }
  {
    std::lock_guard lk(mu_);
    // No notify is needed: judgeLoop calls this itself before its first wait, and the wait's
    // condition sees the hosts.
    for (const auto& [host, t] : since) hosts_.emplace_back(host, t);
  }
  return {};
}

void Notifier::judgeLoop() {
  if (Error e = catchUp()) log("judging the recent reports again at start: " + e.message());
  std::optional<steady_clock::time_point> drainUntil;
  for (;;) {
    std::pair<std::string, int64_t> next;
    {
      std::unique_lock lk(mu_);
      judgeCv_.wait(lk, [&] { return stopping_ || !hosts_.empty(); });
      if (stopping_) {
        // Set once, when the stop is first seen, so the time limit covers all remaining hosts
        // together. It is tested between hosts; a judgement under way is finished.
        if (!drainUntil) drainUntil = steady_clock::now() + kJudgeDrain;
        if (hosts_.empty() || steady_clock::now() >= *drainUntil) {
          if (!hosts_.empty()) log(std::to_string(hosts_.size()) + " hosts left unjudged at the stop");
          return;
        }
      }
      next = std::move(hosts_.front());
      // The host leaves the queue before it is judged, and mu_ is released by then, so
      // reportStored is not held up by the detector.
      hosts_.pop_front();
    }
    if (Error e = judge(next.first, next.second)) {
      // Judged again at the next start, or with the host's next report.
      log("judging a host's runs: " + e.message());
    }
  }
}

// Makes one event per confirmed mark and receiver: 2 marks and 3 URLs give 6 events, each with its
// own delivery id. Disturbed marks are left out, and improvements too unless configured.
Error Notifier::judge(const std::string& host, int64_t sinceNs) {
  auto marks = histories_.newConfirmedMarks(host, sinceNs);
  if (marks.err) return marks.err;
  const int64_t now = epochNs();
  std::vector<OutboxEvent> events;
  for (const auto& m : marks.value) {
    if (m.Mark.Kind == MarkKind::Disturbed) continue;
    if (m.Mark.Kind == MarkKind::Improvement && !config_.Improvements) continue;
    const ReportRow& row = m.Run;
    for (const auto& [key, url] : urls_) {
      WebhookFacts f;
      f.Id = newDeliveryId();
      f.Host = row.Host;
      f.Slug = row.Slug;
      f.GeneratedNs = row.GeneratedNs;
      f.CreatedNs = now;
      f.Mark = m.Mark;
      f.PublicURL = config_.PublicURL;
      events.push_back({0, row.Slug, std::string(kFigures[m.Mark.Figure].Name), eventName(m.Mark.Kind), key,
                        webhookBody(f), now, 0});
    }
  }
  if (events.empty()) return {};
  auto added = outbox_->enqueue(events, now);
  if (added.err) return added.err;
  // The sender is woken only when the outbox took in something new.
  if (added.value > 0) {
    {
      std::lock_guard lk(mu_);
      queued_ = true;
    }
    sendCv_.notify_one();
  }
  return {};
}

void Notifier::sendLoop() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      // Cleared before the claim, not after it: an event queued while this round runs sets it
      // again, and the wait at the end then returns at once instead of sleeping past it.
      queued_ = false;
    }
    const int64_t now = epochNs();
    auto due = outbox_->claim(now, now + duration_cast<nanoseconds>(kLease).count(), kClaimBatch);
    // Logged only; the round then goes on with no events and waits, so a failing database is not
    // asked in a tight loop.
    if (due.err) log("outbox: " + due.err.message());
    for (size_t k = 0; k < due.value.size(); ++k) {
      bool stopping;
      {
        // Looked at before each event, so a stop waits for at most the one attempt under way.
        std::lock_guard lk(mu_);
        stopping = stopping_;
      }
      if (stopping) {
        // Given back, so that another server on the database sends them now
        // rather than when the claim runs out.
        for (; k < due.value.size(); ++k)
          if (Error err = outbox_->release(due.value[k].Id, epochNs())) log("outbox: " + err.message());
        return;
      }
      send(due.value[k]);
    }
    if (!due.err && static_cast<int>(due.value.size()) == kClaimBatch) continue;
    // Sleeps until the next event is due, but no longer than kPoll: due in 2 s waits 2 s, due in
    // 60 s waits 5 s, already due waits 0. With no next event, or an error, it is kPoll.
    auto wait = duration_cast<nanoseconds>(kPoll);
    if (auto next = outbox_->nextDue(); !next.err && next.value)
      wait = std::clamp(nanoseconds(*next.value - epochNs()), nanoseconds(0), wait);
    std::unique_lock lk(mu_);
    sendCv_.wait_for(lk, wait, [&] { return stopping_ || queued_; });
  }
}

// Makes one attempt and records its outcome in the outbox as delivered, given up or due again
// later.
void Notifier::send(const OutboxEvent& e) {
  const std::string& url = urls_.at(e.Receiver);
  auto parsed = parseWebhookUrl(url);
  std::string id;
  {
    // Parsed without exceptions: a body that is not JSON gives a discarded value, and id stays
    // empty.
    auto j = nlohmann::json::parse(e.Body, nullptr, false);
    if (j.is_object() && j["id"].is_string()) id = j["id"].get<std::string>();
  }
  Result<int> status;
  if (parsed.err)
    status.err = parsed.err;
  else
    status = postWebhook(
        parsed.value, e.Body,
        {{kSignatureHeader, webhookSignature(config_.Secret, e.Body)}, {kDeliveryHeader, id}, {kEventHeader, e.Kind}},
        config_.Limits);
  const int64_t now = epochNs();
  // Only a 2xx status is a delivery; a redirect such as 302 is retried like a 500.
  if (!status.err && status.value >= 200 && status.value < 300) {
    ++delivered_;
    if (Error err = outbox_->delivered(e.Id, now)) log("outbox: " + err.message());
    return;
  }
  const std::string why = status.err ? status.err.message() : "HTTP status " + std::to_string(status.value);
  const std::string what = shownUrl(url) + ": event " + id + ", attempt " + std::to_string(e.Attempts) + ": " + why;
  // The age counts from the event's creation, not from its first attempt, and is tested after the
  // attempt, so even an event that waited out a long downtime is tried once more before it is
  // given up.
  if (nanoseconds(now - e.CreatedNs) >= config_.GiveUpAfter) {
    ++givenUp_;
    log(what + "; given up");
    if (Error err = outbox_->abandon(e.Id, now, why)) log("outbox: " + err.message());
    return;
  }
  ++failed_;
  const auto delay = retryDelay(config_, e.Attempts);
  log(what + "; next attempt in " + std::to_string(duration_cast<seconds>(delay).count()) + " s");
  if (Error err = outbox_->retryAt(e.Id, now + duration_cast<nanoseconds>(delay).count(), why))
    log("outbox: " + err.message());
}
