// SPDX-License-Identifier: Apache-2.0
#include "caches.hpp"

#include <algorithm>

#include "validate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// What an entry costs beside its body: the decoded records and the lists.
constexpr size_t kEntryCharge = 16384;

}  // namespace

// The store is asked before the lock is taken, so a slow database does not hold up other threads.
// On an error the entries stay, but get then answers 503 without using them.
Error ReportCache::forgetDeleted() {
  auto deletions = store_.latestDeletion();
  if (deletions.err) return deletions.err;
  std::lock_guard lk(mu_);
  if (deletions.value != deletions_) {
    entries_.clear();
    uses_.clear();
    bytes_ = 0;
    deletions_ = deletions.value;
  }
  return {};
}

std::optional<ReportCache::Found> ReportCache::cached(const std::string& slug) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(slug);
  if (it == entries_.end()) return std::nullopt;
  // splice moves the list node without invalidating iterators, so the stored Use stays good.
  uses_.splice(uses_.begin(), uses_, it->second.Use);
  return it->second.Value;
}

void ReportCache::insert(const std::string& slug, const Found& found, size_t bodyBytes) {
  std::lock_guard lk(mu_);
  // Two threads can miss and decode the same slug at once. The first insert wins; a second would
  // leave a stray name in uses_.
  if (entries_.count(slug)) return;
  const size_t bytes = bodyBytes + kEntryCharge;
  uses_.push_front(slug);
  entries_.emplace(slug, Entry{found, bytes, uses_.begin()});
  bytes_ += bytes;
  // The newest entry stays even when it alone is over the limit. With maxBytes 40000, two bodies
  // of 10000 cost 26384 each, 52768 together, so the older one goes.
  while (bytes_ > maxBytes_ && uses_.size() > 1) {
    auto old = entries_.find(uses_.back());
    bytes_ -= old->second.Bytes;
    entries_.erase(old);
    uses_.pop_back();
  }
}

// Database reads and decoding run without the lock. Only a decoded report is cached; failures are
// looked up again next time.
ReportCache::Found ReportCache::get(const std::string& slug) {
  const Found unreadable{503, "the database cannot be read", nullptr};
  if (forgetDeleted()) return unreadable;
  if (auto f = cached(slug)) return *f;
  auto info = store_.slugInfo(slug);
  if (info.err) return unreadable;
  // Asked before the body, so that a deleted report gets 410 and not 404.
  if (info.value.State == SlugState::Deleted) return {410, "The report \"" + slug + "\" was deleted.", nullptr};
  auto body = store_.body(slug);
  if (body.err) return unreadable;
  if (!body.value) return {404, "There is no report \"" + slug + "\".", nullptr};
  auto decoded = readStoredReport(*body.value);
  if (decoded.err) return {500, "the stored report \"" + slug + "\" cannot be read: " + decoded.err.message(), nullptr};
  Found f{0, "", std::make_shared<const Report>(std::move(decoded.value)), info.value.Unlisted};
  insert(slug, f, body.value->size());
  return f;
}

std::optional<std::string> PageCache::get(const std::string& key, const StoreStamp& now) {
  std::shared_ptr<const std::string> page;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (!(it->second.At == now) || Clock::now() - it->second.Made > maxAge_) {
      drop(it);
      return std::nullopt;
    }
    uses_.splice(uses_.begin(), uses_, it->second.Use);
    page = it->second.Page;
  }
  // Copied outside the lock: the reply owns its body.
  return *page;
}

void PageCache::put(const std::string& key, const StoreStamp& at, std::string page) {
  const size_t bytes = page.size() + key.size();
  // A page that fits alone guarantees that the loop below ends with the new entry still in place.
  if (bytes > maxBytes_) return;
  auto shared = std::make_shared<const std::string>(std::move(page));
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) drop(it);
  uses_.push_front(key);
  entries_.emplace(key, Entry{std::move(shared), at, Clock::now(), uses_.begin()});
  bytes_ += bytes;
  while (bytes_ > maxBytes_) drop(entries_.find(uses_.back()));
}

// Call with mu_ held. The size must be the sum put added, and is read before the entry goes; the
// iterator is invalid afterwards.
void PageCache::drop(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.Page->size() + it->first.size();
  uses_.erase(it->second.Use);
  entries_.erase(it);
}
