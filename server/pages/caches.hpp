// SPDX-License-Identifier: Apache-2.0
// The pages' caches over the Store: the decoded reports the pages show and
// rendered browse pages (the listed reports' figures are in report_index.hpp,
// the fleet panel's in history.hpp). Both are shared by the request threads
// and brought up to date on read.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage.hpp"

// Stored reports, decoded, by slug: a stored report never changes, so each
// body is read and decoded once rather than on every view; a deletion (on
// any server sharing the database) empties the cache. The least recently
// used go first once the bodies they came from (and a fixed charge each)
// pass maxBytes.
class ReportCache {
 public:
  ReportCache(Store& store, size_t maxBytes) : store_(store), maxBytes_(maxBytes) {}
  struct Found {
    // 0 when found, 404 (no such report), 410 (deleted), 500 (cannot be
    // read), 503 (database)
    int Status = 0;
    std::string Error;
    std::shared_ptr<const Report> Decoded;
    bool Unlisted = false;
  };
  Found get(const std::string& slug);

 private:
  // Empties the cache when the store has deleted a report since it looked.
  Error forgetDeleted();
  std::optional<Found> cached(const std::string& slug);
  void insert(const std::string& slug, const Found& found, size_t bodyBytes);

  struct Entry {
    Found Value;
    size_t Bytes;
    std::list<std::string>::iterator Use;
  };
  Store& store_;
  size_t maxBytes_;
  std::mutex mu_;
  std::list<std::string> uses_;  // most recent first
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
  int64_t deletions_ = 0;
};

// Rendered pages by a key that names everything they were rendered from
// (the normalised query), each with the stamp of the store it was read
// from, taken before the reading. A page is served again only while the
// store's stamp is the same and for at most maxAge: with several writers on
// PostgreSQL, ids can commit out of order, and a report committed under an
// id below the newest moves no stamp. The least recently used go first past
// maxBytes.
class PageCache {
 public:
  PageCache(size_t maxBytes, std::chrono::steady_clock::duration maxAge) : maxBytes_(maxBytes), maxAge_(maxAge) {}
  std::optional<std::string> get(const std::string& key, const StoreStamp& now);
  void put(const std::string& key, const StoreStamp& at, std::string page);

 private:
  struct Entry {
    std::shared_ptr<const std::string> Page;
    StoreStamp At;
    std::chrono::steady_clock::time_point Made;
    std::list<std::string>::iterator Use;
  };
  void drop(std::unordered_map<std::string, Entry>::iterator it);

  size_t maxBytes_;
  std::chrono::steady_clock::duration maxAge_;
  std::mutex mu_;
  std::list<std::string> uses_;  // most recent first
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
};
