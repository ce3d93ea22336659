// SPDX-License-Identifier: Apache-2.0
#include "pages_http.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "caches.hpp"
#include "pages.hpp"
#include "reply.hpp"
#include "report_index.hpp"

namespace {

using Request = HttpRequest;
using Response = HttpReply;
// The limit counts for one parameter as a whole: the comma-separated list of /compare is a single
// value and must fit in it with its commas and spaces.
constexpr size_t kMaxParam = 256;
// Decoded reports kept for the pages, by the size of their bodies.
constexpr size_t kReportCacheBytes = 64 << 20;
// Rendered browse pages, about 30 KB each: a few thousand of the most viewed
// filters and pages. Young enough that a report committed out of id order
// (PostgreSQL, several writers) shows within seconds.
constexpr size_t kBrowseCacheBytes = 64 << 20;
constexpr auto kBrowseCacheAge = std::chrono::seconds(5);

// Returns void like the handlers, so that they can write "return failPage(...)" to fill the reply
// and leave in one step.
void failPage(Response& res, int status, const std::string& message) {
  reply::page(res, status, errorPage(status, message));
}

// The first value of a query parameter; over kMaxParam bytes is refused.
bool param(const Request& req, const char* name, std::string& out, std::string& error) {
  // A missing parameter and an empty one both arrive here as ""; a handler that must tell them
  // apart asks hasParam first.
  out = req.param(name);
  // A value of exactly 256 bytes still passes. On refusal the message names the parameter and does
  // not repeat the value.
  if (out.size() > kMaxParam) {
    error = std::string("parameter \"") + name + "\" is longer than " + std::to_string(kMaxParam) + " bytes";
    return false;
  }
  return true;
}

// Three states come out: no value (missing or empty, so no filter), true for "yes", false for
// "no". The comparison is exact, so "Yes" or "1" is refused rather than read as no filter.
bool yesNoParam(const Request& req, const char* name, std::optional<bool>& out, std::string& error) {
  std::string v;
  if (!param(req, name, v, error)) return false;
  if (v.empty())
    out.reset();
  else if (v == "yes")
    out = true;
  else if (v == "no")
    out = false;
  else {
    error = std::string("parameter \"") + name + "\" must be \"yes\", \"no\" or empty";
    return false;
  }
  return true;
}

// The inverse of yesNoParam. Browse puts this text in its cache key, so the three states must keep
// three different texts.
const char* yesNoText(const std::optional<bool>& v) { return !v ? "" : *v ? "yes" : "no"; }

// Copies the decoded report into the view and computes its figures. Unlisted is not part of the
// decoded report; loadReport sets it afterwards.
ReportView viewOf(const std::string& slug, const Report& decoded) {
  ReportView v;
  v.Slug = slug;
  v.Decoded = decoded;
  v.Figures = summarize(decoded).Figures;
  return v;
}

// The stored report, decoded: 0 when found, else the status of the page.
int loadReport(ReportCache& reports, const std::string& slug, ReportView& out, std::string& error) {
  // On failure the cache's status and message are handed on as they are and out stays untouched.
  auto found = reports.get(slug);
  if (found.Status != 0) {
    error = found.Error;
    return found.Status;
  }
  out = viewOf(slug, *found.Decoded);
  // Must follow the assignment above, which replaces the whole view.
  out.Unlisted = found.Unlisted;
  return 0;
}

// The handlers behind the page routes, which share one object and so one set of caches. The index,
// the fleet figures and the rendered browse pages are all asked for with a stamp from stampOf,
// which a handler takes before it reads them. Decoded reports are cached by slug alone.
class Pages {
 public:
  Pages(Store& store, Histories& histories)
      : store_(store),
        index_(store),
        histories_(histories),
        reports_(store, kReportCacheBytes),
        browsed_(kBrowseCacheBytes, kBrowseCacheAge) {}
  // Fills the caches now, so that the first visitor after a start does not
  // wait for every stored figure to load. A failure is left to the first
  // page, which reports it.
  void warm() {
    // The same stamp goes to both caches, so that they are filled for one state of the store.
    auto stamp = stampOf(store_);
    if (stamp.err) return;
    (void)index_.refresh(stamp.value);
    (void)histories_.fleet(stamp.value);
  }

  void report(const Request& req, Response& res) {
    const std::string slug = req.Capture;
    ReportView v;
    std::string error;
    // The report is loaded before the index is touched, so an unknown slug gets its error page
    // without a refresh.
    if (int status = loadReport(reports_, slug, v, error)) return failPage(res, status, error);
    auto stamp = stampOf(store_);
    if (stamp.err) return failPage(res, 503, "the database cannot be read");
    // ranksOf below reads the index, so it has to be brought up to the stamp first.
    if (Error e = index_.refresh(stamp.value)) return failPage(res, 503, "the database cannot be read");
    reply::page(res, 200, reportPage(v, index_.ranksOf(v.Figures, v.Decoded.Platform.Chip)));
  }

  void compare(const Request& req, Response& res) {
    std::string list, error;
    if (!param(req, "r", list, error)) return failPage(res, 400, error);
    std::vector<std::string> slugs;
    size_t start = 0;
    // The bound is <= because start ends one past the list. For "a, b" (4 bytes) the items begin
    // at 0 and 2; the second finds no comma, takes 4 as its end and sets start to 5, which stops
    // the loop.
    while (start <= list.size()) {
      const size_t comma = std::min(list.find(',', start), list.size());
      std::string s = list.substr(start, comma - start);
      s.erase(0, s.find_first_not_of(' '));
      // For an item with nothing but spaces the line above has already emptied s; find_last_not_of
      // then gives npos, and npos + 1 wraps to 0, a valid position to erase from.
      s.erase(s.find_last_not_of(' ') + 1);
      if (!s.empty()) slugs.push_back(s);
      start = comma + 1;
    }
    // Empty items were dropped above, so "a,,b" counts as 2. Equal codes are not merged: "a,a"
    // counts as 2 as well.
    if (slugs.size() < 2 || slugs.size() > kMaxCompared)
      return failPage(res, 400,
                      "Give 2 to " + std::to_string(kMaxCompared) +
                          " report codes separated by commas, as in "
                          "/compare?r=CODE,CODE; got " +
                          std::to_string(slugs.size()) + ".");
    std::vector<ReportView> views(slugs.size());
    // The views keep the order of the request. The first report that cannot be loaded turns the
    // whole comparison into its error page.
    for (size_t i = 0; i < slugs.size(); ++i)
      if (int status = loadReport(reports_, slugs[i], views[i], error)) return failPage(res, status, error);
    reply::page(res, 200, comparePage(views));
  }

  void host(const Request& req, Response& res) {
    std::string host = req.Capture, error;
    // Two routes end here. /host/{*} leaves the name in Capture, slashes included; /host captures
    // nothing and takes it from the query.
    if (req.Path == "/host") {
      if (!req.hasParam("name")) return failPage(res, 400, "parameter \"name\" is missing");
      if (!param(req, "name", host, error)) return failPage(res, 400, error);
    }
    auto history = histories_.host(host, kHostRuns);
    if (history.err) return failPage(res, 503, "the database cannot be read");
    // This check also guards the back() below, which needs at least one run.
    if (history.value.Runs.empty()) return failPage(res, 404, "No report comes from a host named \"" + host + "\".");
    ReportView latest;
    if (int status = loadReport(reports_, history.value.Runs.back().Row.Slug, latest, error))
      return failPage(res, status, error);
    reply::page(res, 200, hostPage(host, history.value, latest, histories_.settings()));
  }

  void browse(const Request& req, Response& res) {
    BrowseQuery q;
    std::string error, sort, page;
    // The chain stops at the first refused parameter, so error holds the message of that one.
    if (!param(req, "chip", q.Chip, error) || !param(req, "host", q.Host, error) ||
        !param(req, "distribution", q.Distribution, error) || !yesNoParam(req, "gpu", q.GPU, error) ||
        !yesNoParam(req, "warnings", q.Warnings, error) || !param(req, "sort", sort, error) ||
        !param(req, "page", page, error))
      return failPage(res, 400, error);
    if (!sort.empty()) {
      q.SortFigure = figureIndex(sort);
      if (!q.SortFigure) return failPage(res, 400, "parameter \"sort\" names no figure: \"" + sort + "\"");
    }
    if (!page.empty()) {
      int n = 0;
      auto [p, ec] = std::from_chars(page.data(), page.data() + page.size(), n);
      // from_chars stops at the first character that is no digit, so "2x" is caught by comparing p
      // with the end, and a number too large for int by ec. The upper bound also keeps the Offset
      // computed below small.
      if (ec != std::errc() || p != page.data() + page.size() || n < 1 || n > 100000)
        return failPage(res, 400, "parameter \"page\" must be a whole number from 1 to 100000");
      q.Page = n;
    }
    // The parsed query names the page: every spelling of it shares one entry.
    std::string key;
    // Each value is preceded by its length, so that neighbours cannot run together: chip "ab" with
    // host "c" gives "2:ab1:c", chip "a" with host "bc" gives "1:a2:bc". A new filter must be
    // added here too, or different pages would share an entry.
    for (const std::string& v :
         {q.Chip, q.Host, q.Distribution, std::string(yesNoText(q.GPU)), std::string(yesNoText(q.Warnings)),
          q.SortFigure ? std::to_string(*q.SortFigure) : std::string(), std::to_string(q.Page)})
      key.append(std::to_string(v.size())).append(":").append(v);
    // Taken before the reads, so that a change during them makes the next
    // view render again.
    auto stamp = stampOf(store_);
    if (stamp.err) return failPage(res, 503, "the database cannot be read");
    // A hit needs neither the index nor the fleet figures, which is why both come after it.
    if (auto html = browsed_.get(key, stamp.value)) return reply::page(res, 200, std::move(*html));
    if (Error e = index_.refresh(stamp.value)) return failPage(res, 503, "the database cannot be read");
    BrowseFilter f;
    f.Host = q.Host;
    f.Chip = q.Chip;
    f.Distribution = q.Distribution;
    f.HasGPU = q.GPU;
    f.HasWarnings = q.Warnings;
    f.SortFigure = q.SortFigure;
    // The && keeps kFigures from being indexed when no sort was asked for; the flag is then false.
    f.LowerIsBetter = q.SortFigure && kFigures[*q.SortFigure].LowerIsBetter;
    // Pages count from 1: page 1 starts at row 0, page 3 after two full pages.
    f.Offset = (q.Page - 1) * kBrowsePageSize;
    f.Limit = kBrowsePageSize + 1;  // one more tells whether a next page exists
    std::vector<BrowseRow> out = index_.select(f);
    const bool more = out.size() > static_cast<size_t>(kBrowsePageSize);
    // The extra row was only a probe; it belongs to the next page.
    if (more) out.pop_back();
    auto fleet = histories_.fleet(stamp.value);
    if (fleet.err) return failPage(res, 503, "the database cannot be read");
    std::string html = browsePage(q, out, more, fleet.value);
    // Stored under the stamp taken before the reads, and before html is moved into the reply
    // below.
    browsed_.put(key, stamp.value, html);
    reply::page(res, 200, std::move(html));
  }

 private:
  Store& store_;
  ReportIndex index_;
  Histories& histories_;
  ReportCache reports_;
  PageCache browsed_;
};

}  // namespace

void installPages(Router& router, Store& store, Histories& histories) {
  // Each handler holds a copy of this pointer, so the object lives as long as the routes do. It
  // keeps plain references to store and histories, which must outlive the last request.
  auto pages = std::make_shared<Pages>(store, histories);
  pages->warm();
  router.get("/", [pages](const Request& req, Response& res) { pages->browse(req, res); });
  router.get("/r/{}", [pages](const Request& req, Response& res) { pages->report(req, res); });
  router.get("/compare", [pages](const Request& req, Response& res) { pages->compare(req, res); });
  // A capture is never empty, so "/host/" matches neither this route nor the exact one below.
  router.get("/host/{*}", [pages](const Request& req, Response& res) { pages->host(req, res); });
  router.get("/host", [pages](const Request& req, Response& res) { pages->host(req, res); });
  router.get(std::string(kStylePath),
             [](const Request&, Response& res) { reply::asset(res, "text/css; charset=utf-8", styleSheet()); });
  router.get(std::string(kIconPath),
             [](const Request&, Response& res) { reply::asset(res, "image/svg+xml", iconSvg()); });
  // Browsers ask for this path on their own; the content type tells them that it is an SVG all the
  // same.
  router.get("/favicon.ico", [](const Request&, Response& res) { reply::asset(res, "image/svg+xml", iconSvg()); });
}
