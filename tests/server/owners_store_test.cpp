// SPDX-License-Identifier: Apache-2.0
// Deleting, unlisting and retention in the Store itself, once per back-end:
// which queries still see a report, tombstones, and the bytes left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage.hpp"
#include "store_fixture.hpp"

namespace {

constexpr int64_t kDay = 86400LL * 1000000000LL;
constexpr int64_t kNow = 1790000000LL * 1000000000LL;

ReportRow rowOf(const std::string& slug, const std::string& host, int64_t receivedNs, bool unlisted = false) {
  ReportRow r;
  r.Slug = slug;
  r.ReceivedNs = receivedNs;
  r.ClientAddr = "192.0.2.1";
  r.Host = host;
  r.Chip = "Test CPU 9000";
  r.Version = "2026.09.07-2";
  r.GeneratedNs = receivedNs;
  r.Unlisted = unlisted;
  r.Figures[0] = 10.0;
  return r;
}

// A stand-in for a token's stored hash: 64 hex digits.
std::string tokenLike(char c) { return std::string(64, c); }

std::string bodyOf(const std::string& host) { return R"({"platform":{"hostname":")" + host + R"("}})"; }

std::vector<std::string> slugsOf(const std::vector<ListedReport>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Row.Slug);
  std::sort(out.begin(), out.end());
  return out;
}

class OwnersStore : public StoreOnBackend {
 protected:
  void put(const ReportRow& row, const std::string& hash = "") {
    auto r = store_->put(row, bodyOf(row.Host), hash);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_TRUE(r.value) << row.Slug;
  }

  // The slugs each listing query returns, sorted, one entry per query.
  std::vector<std::vector<std::string>> everyListing() {
    std::vector<std::vector<std::string>> out;
    out.push_back(slugsOf(store_->list(ListQuery{}).value));
    ListQuery byHost;
    byHost.Host = "owners-host-a";
    out.push_back(slugsOf(store_->list(byHost).value));
    out.push_back(slugsOf(store_->browse(BrowseFilter{}).value));
    BrowseFilter sorted;
    sorted.SortFigure = 0;
    out.push_back(slugsOf(store_->browse(sorted).value));
    out.push_back(slugsOf(store_->latestPerHost(5).value));
    std::vector<std::string> figures;
    for (const auto& f : store_->figuresAfter(0, 100).value) figures.push_back(f.Host);
    std::sort(figures.begin(), figures.end());
    out.push_back(figures);
    return out;
  }

};

// An unlisted report is found by its slug and nowhere else; the operator's
// list shows it.
TEST_P(OwnersStore, UnlistedReportsAreOnlyReachedBySlug) {
  put(rowOf("aaaaaaaaaaaa", "owners-host-a", kNow));
  put(rowOf("bbbbbbbbbbbb", "owners-host-b", kNow + 1, true), tokenLike('b'));
  for (const auto& listing : everyListing()) {
    const bool hosts = !listing.empty() && listing[0].rfind("owners-host", 0) == 0;
    EXPECT_EQ(listing, std::vector<std::string>{hosts ? "owners-host-a" : "aaaaaaaaaaaa"});
  }
  // The per-host listing of the unlisted report's own host is empty.
  ListQuery byHost;
  byHost.Host = "owners-host-b";
  EXPECT_TRUE(store_->list(byHost).value.empty());
  EXPECT_TRUE(store_->bodies({"bbbbbbbbbbbb"}).value.empty());

  auto body = store_->body("bbbbbbbbbbbb");
  ASSERT_TRUE(body.value);
  EXPECT_EQ(*body.value, bodyOf("owners-host-b"));
  const SlugInfo info = store_->slugInfo("bbbbbbbbbbbb").value;
  EXPECT_EQ(info.State, SlugState::Stored);
  EXPECT_TRUE(info.Unlisted);
  EXPECT_EQ(info.DeleteHash, tokenLike('b'));
  EXPECT_FALSE(store_->slugInfo("aaaaaaaaaaaa").value.Unlisted);

  ListQuery all;
  all.IncludeUnlisted = true;
  EXPECT_EQ(slugsOf(store_->list(all).value), (std::vector<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}));
  all.Host = "owners-host-b";
  EXPECT_EQ(slugsOf(store_->list(all).value), std::vector<std::string>{"bbbbbbbbbbbb"});
}

// A deleted report leaves every query, its slug answers "deleted" and is
// never stored again, and the deletion counter moves.
TEST_P(OwnersStore, DeletionLeavesOnlyATombstone) {
  put(rowOf("aaaaaaaaaaaa", "owners-host-a", kNow), tokenLike('a'));
  put(rowOf("bbbbbbbbbbbb", "owners-host-b", kNow + 1));
  EXPECT_EQ(store_->latestDeletion().value, 0);
  EXPECT_EQ(store_->slugInfo("cccccccccccc").value.State, SlugState::Unknown);

  auto removed = store_->remove("bbbbbbbbbbbb", kNow + 2);
  ASSERT_FALSE(removed.err) << removed.err.message();
  EXPECT_TRUE(removed.value);
  const int64_t mark = store_->latestDeletion().value;
  EXPECT_GT(mark, 0);
  for (const auto& listing : everyListing()) {
    const bool hosts = !listing.empty() && listing[0].rfind("owners-host", 0) == 0;
    EXPECT_EQ(listing, std::vector<std::string>{hosts ? "owners-host-a" : "aaaaaaaaaaaa"});
  }
  ListQuery byHost;
  byHost.Host = "owners-host-b";
  byHost.IncludeUnlisted = true;
  EXPECT_TRUE(store_->list(byHost).value.empty());
  EXPECT_FALSE(store_->body("bbbbbbbbbbbb").value);
  EXPECT_EQ(store_->slugInfo("bbbbbbbbbbbb").value.State, SlugState::Deleted);
  EXPECT_EQ(store_->slugInfo("aaaaaaaaaaaa").value.DeleteHash, tokenLike('a'));

  // Twice, or a slug never stored: nothing to remove, no new deletion.
  for (const char* slug : {"bbbbbbbbbbbb", "cccccccccccc"}) {
    auto again = store_->remove(slug, kNow + 3);
    ASSERT_FALSE(again.err);
    EXPECT_FALSE(again.value) << slug;
  }
  EXPECT_EQ(store_->latestDeletion().value, mark);

  auto reused = store_->put(rowOf("bbbbbbbbbbbb", "owners-host-c", kNow + 4), bodyOf("x"), "");
  ASSERT_FALSE(reused.err) << reused.err.message();
  EXPECT_FALSE(reused.value) << "a deleted slug was given out again";
  EXPECT_EQ(store_->slugInfo("bbbbbbbbbbbb").value.State, SlugState::Deleted);
}

// Retention removes what was received before the limit, oldest first and at
// most a batch at a time; what is newer stays, listed or not.
TEST_P(OwnersStore, RetentionRemovesOnlyTheOldOnesInBatches) {
  put(rowOf("old000000001", "owners-host-a", kNow - 3 * kDay));
  put(rowOf("old000000002", "owners-host-a", kNow - 2 * kDay, true));
  put(rowOf("old000000003", "owners-host-b", kNow - 2 * kDay + 1));
  put(rowOf("new000000001", "owners-host-a", kNow - kDay + 1));
  put(rowOf("new000000002", "owners-host-b", kNow, true));

  auto first = store_->removeReceivedBefore(kNow - kDay, 2, kNow);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.value, 2);
  EXPECT_EQ(store_->slugInfo("old000000001").value.State, SlugState::Deleted);
  EXPECT_EQ(store_->slugInfo("old000000002").value.State, SlugState::Deleted);
  EXPECT_EQ(store_->slugInfo("old000000003").value.State, SlugState::Stored);
  EXPECT_EQ(store_->removeReceivedBefore(kNow - kDay, 2, kNow).value, 1);
  EXPECT_EQ(store_->removeReceivedBefore(kNow - kDay, 2, kNow).value, 0);

  ListQuery all;
  all.IncludeUnlisted = true;
  EXPECT_EQ(slugsOf(store_->list(all).value), (std::vector<std::string>{"new000000001", "new000000002"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, OwnersStore, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// SQLite: the deleted report's host name, in its row, its index entries and
// its body, is in neither the database file nor its write-ahead log.
// (PostgreSQL keeps dead rows until VACUUM; see the README.)
TEST(OwnersSqlite, DeletedBytesDoNotStayInTheFiles) {
  Backend* be = backend("sqlite");
  ASSERT_NE(be, nullptr);
  const std::string db = be->freshDatabase();
  auto opened = openStore(db, 2);
  ASSERT_FALSE(opened.err) << opened.err.message();
  Store& store = *opened.value;
  const std::string secret = "owners-unique-host-5b1e77c2";
  auto fileHas = [](const std::string& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(text) != std::string::npos;
  };
  for (const auto& [slug, host] :
       {std::pair{"aaaaaaaaaaaa", "owners-host-a"}, std::pair{"bbbbbbbbbbbb", secret.c_str()},
        std::pair{"cccccccccccc", "owners-host-c"}})
    ASSERT_TRUE(store.put(rowOf(slug, host, kNow), bodyOf(host), tokenLike('a')).value) << slug;
  // Before: the bytes are there to find (in the log or, checkpointed, the file).
  EXPECT_TRUE(fileHas(db, secret) || fileHas(db + "-wal", secret));
  ASSERT_TRUE(store.remove("bbbbbbbbbbbb", kNow + 3).value);
  EXPECT_FALSE(fileHas(db, secret)) << db;
  EXPECT_FALSE(fileHas(db + "-wal", secret)) << db << "-wal";
  EXPECT_TRUE(fileHas(db, "owners-host-a") || fileHas(db + "-wal", "owners-host-a"));
}

}  // namespace
