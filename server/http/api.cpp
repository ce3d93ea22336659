// SPDX-License-Identifier: Apache-2.0
#include "api.hpp"

#include <sys/random.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <variant>

#include "history_api.hpp"
#include "json.hpp"
#include "metrics.hpp"
#include "pages.hpp"
#include "reply.hpp"
#include "report_schema.hpp"
#include "tokens.hpp"
#include "validate.hpp"
#include "version.hpp"

namespace {

using Request = HttpRequest;
using Response = HttpReply;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The error text in parseListQuery() spells this number out, so the two change together.
constexpr int kMaxPage = 500;
constexpr int kDefaultPage = 100;

// Parameters go at the first semicolon, then blanks before it and letter case: "Application/JSON ;
// charset=utf-8" gives "application/json". Without a semicolon find() gives npos and the whole
// text is kept.
std::string mediaType(const std::string& contentType) {
  std::string t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// An early refusal from the header alone. A missing or unreadable length passes, as a chunked body
// does; the connection's parser holds those to the route's limit while it reads. A number too big
// for 64 bits counts as too large rather than as unreadable.
bool declaredTooLarge(const Request& req, size_t max) {
  if (!req.hasHeader("Content-Length")) return false;
  const std::string v = req.header("Content-Length");
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc::result_out_of_range || (ec == std::errc() && n > max);
}

std::string tooLargeMessage(size_t max) { return "body larger than " + std::to_string(max) + " bytes"; }

// The replace handler writes U+FFFD for bytes that are not UTF-8. The default handler would throw,
// and one odd host name would then cost the whole reply.
std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Log text: control bytes and quotes escaped, so one request is one line.
std::string logSafe(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The backslash is escaped too, so that a client's literal \x0a cannot pass for an escaped
    // newline.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      // Four characters and the closing zero are written, so eight bytes are enough: a newline
      // becomes \x0a.
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Two fixed fields of 16 hex digits, time first, then id: 32 characters and the closing zero fit
// in 40. The fixed width lets parseCursor() split the text without a separator.
std::string cursorText(const ListCursor& c) {
  char b[40];
  std::snprintf(b, sizeof b, "%016llx%016llx", static_cast<unsigned long long>(c.ReceivedNs),
                static_cast<unsigned long long>(c.Id));
  return b;
}

std::optional<ListCursor> parseCursor(const std::string& s) {
  if (s.size() != 32) return std::nullopt;
  uint64_t a = 0, b = 0;
  auto r1 = std::from_chars(s.data(), s.data() + 16, a, 16);
  auto r2 = std::from_chars(s.data() + 16, s.data() + 32, b, 16);
  // from_chars succeeds on the digits before a bad character, so each half must also have been
  // read to its end: "12zz..." would otherwise pass as 0x12.
  if (r1.ec != std::errc() || r1.ptr != s.data() + 16 || r2.ec != std::errc() || r2.ptr != s.data() + 32)
    return std::nullopt;
  // Casting back from unsigned undoes the cast in cursorText(), negative values included.
  return ListCursor{static_cast<int64_t>(a), static_cast<int64_t>(b)};
}

// A "yes"/"no" query parameter: absent is no; false for any other value.
bool yesNo(const Request& req, const char* name, bool& out) {
  const std::string v = req.param(name);
  // Set even when the result is false, so a bad value leaves out at no.
  out = v == "yes";
  return v.empty() || v == "yes" || v == "no";
}

// The query of a list request, or the 400 message.
std::variant<ListQuery, std::string> parseListQuery(const Request& req) {
  ListQuery q;
  q.Host = req.param("host");
  q.Chip = req.param("chip");
  q.Limit = kDefaultPage;
  // Both bounds share one parse and one message; the key decides which field takes the
  // nanoseconds. An absent bound keeps the default of ListQuery.
  for (const char* key : {"since", "until"}) {
    if (!req.hasParam(key)) continue;
    auto t = parseTimestamp(req.param(key));
    if (!t) return std::string(key) + ": not an RFC 3339 UTC time such as 2026-09-07T08:15:30Z";
    (std::string_view(key) == "since" ? q.SinceNs : q.UntilNs) = t->time_since_epoch().count();
  }
  if (req.hasParam("limit")) {
    const std::string v = req.param("limit");
    int n = 0;
    // The end pointer is tested as well as the error, else "10abc" would be taken as 10. Zero,
    // negative numbers and anything above kMaxPage are refused, not clamped.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < 1 || n > kMaxPage)
      return std::string("limit: an integer from 1 to 500");
    q.Limit = n;
  }
  if (req.hasParam("cursor")) {
    auto c = parseCursor(req.param("cursor"));
    if (!c) return std::string("cursor: not a cursor this server returned");
    // The listing goes on behind this position, which page() took from the last row it returned.
    q.After = c;
  }
  if (!yesNo(req, "unlisted", q.IncludeUnlisted)) return std::string("unlisted: \"yes\" or \"no\"");
  return q;
}

// RFC 4180: a field with a comma, quote or line break is quoted, quotes doubled.
// A text cell that a spreadsheet would take for a formula gets a leading
// single quote (OWASP's rule): host and chip names come from the reports.
void appendCsvField(std::string& out, std::string_view v) {
  // Only the first character decides, since that is where a spreadsheet looks for a formula.
  const bool formula = !v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos;
  const std::string_view quote = formula ? "'" : "";
  // Nothing here needs quoting, so =1+1 goes out as '=1+1 with no double quotes around it.
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += quote;
    out += v;
    return;
  }
  out += '"';
  // The single quote goes inside the double quotes: a field that does not begin with a double
  // quote is not read as a quoted one. The text =a,"b" becomes "'=a,""b""".
  out += quote;
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The shortest text that reads back as the same double, for the CSV.
std::string csvNumber(double v) {
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and ec is not looked at.
  char b[32];
  auto [p, ec] = std::to_chars(b, b + sizeof b, v);
  return std::string(b, p);
}

// One instance serves all the routes, and its methods may run at the same time on several I/O
// threads. Handlers fill the Response they are given, except submit(), which keeps a Reply and
// answers later. Checks come in the order in which the connection calls them: admitRead(), then
// for a submission admit(), then the handler.
class Api {
 public:
  // The settings are copied, but the store, the histories and whatever the settings point to are
  // not: they must outlive this object. Both limiters are built even at a limit of 0; the tests
  // before take() keep them out of use.
  Api(Store& store, const ApiConfig& config, Histories& histories)
      : store_(store),
        config_(config),
        limiter_(config.RateLimit),
        readLimiter_(config.ReadLimit),
        histories_(histories) {}

  // Every other request, pages, the CSV and the API reads, is limited per
  // client too, more generously. Not counted: /healthz, which load
  // balancers poll, and the fixed assets each page view loads.
  bool admitRead(const Request& req, Response& res) {
    // Submissions are left to admit(), which has a limiter of its own, so a busy reader does not
    // use up its allowance for reports.
    if (config_.ReadLimit <= 0 || (req.Method != "GET" && req.Method != "HEAD")) return true;
    if (req.Path == "/healthz" || req.Path == "/favicon.ico" || req.Path.starts_with("/static/")) return true;
    // A wait of 0 admits the request; any other value is sent as Retry-After. The key is the one
    // the server also counts connections by.
    if (int wait = readLimiter_.take(connectionKey(req.Peer), Clock::now())) {
      reply::error(res, 429, "more than " + std::to_string(config_.ReadLimit) + " requests a minute",
                   {{"Retry-After", std::to_string(wait)}});
      return false;
    }
    return true;
  }

  // Before the body is read: false after replying with a refusal.
  bool admit(const Request& req, Response& res) {
    const std::string client = req.Peer;
    // A fleet's token, checked before anything of the body is read.
    if (config_.SubmitTokens) {
      const auto token = bearerToken(req.header("Authorization"));
      // No token at all gives 401 with the scheme to use, a wrong one 403. The Refusal text
      // travels with the reply to the logger, which passes it to the metrics.
      if (!token) {
        reply::error(res, 401, "a submit token is needed (Authorization: Bearer)", {{"WWW-Authenticate", "Bearer"}});
        res.Refusal = "no_token";
        return false;
      }
      if (!config_.SubmitTokens->matches(*token)) {
        reply::error(res, 403, "the submit token is not accepted");
        res.Refusal = "wrong_token";
        return false;
      }
    }
    // Only the spelling is checked here, so that a typing error is refused before the body is
    // sent; submit() reads the value again.
    bool unlisted = false;
    if (!yesNo(req, "unlisted", unlisted)) {
      reply::error(res, 400, "unlisted: \"yes\" or \"no\"");
      return false;
    }
    if (!config_.SubmitFrom.empty()) {
      auto ip = parseIp(client);
      // An address that does not parse is refused as well, since it can be in none of the ranges.
      if (!ip || !cidrContains(config_.SubmitFrom, *ip)) {
        reply::error(res, 403, "submissions from " + client + " are not accepted");
        return false;
      }
    }
    if (mediaType(req.header("Content-Type")) != "application/json") {
      reply::error(res, 415, "Content-Type must be application/json");
      return false;
    }
    if (declaredTooLarge(req, config_.MaxBody)) {
      reply::error(res, 413, tooLargeMessage(config_.MaxBody));
      return false;
    }
    // Last on purpose: a request refused for its token, address, type or length never reaches the
    // limiter.
    if (config_.RateLimit > 0) {
      if (int wait = limiter_.take(connectionKey(client), Clock::now())) {
        reply::error(res, 429, "more than " + std::to_string(config_.RateLimit) + " submissions a minute",
                     {{"Retry-After", std::to_string(wait)}});
        return false;
      }
    }
    return true;
  }

  // The whole body, read within --max-body after admit(). The reply goes
  // out after the commit, from the store's callback: no thread waits for it.
  void submit(const Request& req, Reply done) {
    Verdict v = validateSubmission(req.Body);
    // A nonzero status is the HTTP status of the refusal, and nothing has been stored by then.
    if (v.Status != 0) return fail(done, v.Status, v.Error);

    // Shared because the store's callback, and any further attempt, uses it after this method has
    // returned and the local variables are gone.
    auto s = std::make_shared<Submission>();
    s->Row = summarize(v.Decoded);
    s->Row.ClientAddr = req.Peer;
    s->Row.ReceivedNs = epochNs();
    yesNo(req, "unlisted", s->Row.Unlisted);  // checked by admit()
    // The text as it was sent, not v.Decoded written out again, is what goes to the store.
    s->Body = req.Body;
    // The submitter's right to delete the report; only its hash is stored.
    s->DeleteToken = newToken();
    // The plain token leaves in the 201 reply and is not given to the store. A submitter who loses
    // it needs an operator to delete the report.
    s->DeleteHash = tokenHash(s->DeleteToken);
    s->Done = std::move(done);
    store(std::move(s), 0);
  }

  void get(const Request& req, Response& res) {
    const std::string& slug = req.Capture;
    // A failed lookup and an absent report are kept apart: the first is a 503, worth trying again,
    // the second a 410 or 404 from missing().
    auto r = store_.body(slug);
    if (r.err) return reply::error(res, 503, "the database is not available");
    if (!r.value) return missing(res, slug);
    reply::send(res, 200, "application/json", std::move(*r.value));
  }

  // DELETE: the report's own delete token, or an operator's token.
  void remove(const Request& req, Response& res) {
    const std::string& slug = req.Capture;
    auto info = store_.slugInfo(slug);
    if (info.err) return reply::error(res, 503, "the database is not available");
    // The state is already known, so it is handed on and missing() needs no second lookup.
    if (info.value.State != SlugState::Stored) return missing(res, slug, info.value.State);
    const auto token = bearerToken(req.header("Authorization"));
    // The hash belongs to this one report, so an owner's token opens no other. The token is tested
    // first because hashMatches() needs its text.
    const bool owner = token && hashMatches(*token, info.value.DeleteHash);
    if (!owner && !isOperator(req))
      return reply::error(res, 403, "the token (Authorization: Bearer) does not allow deleting report " + slug);
    auto removed = store_.remove(slug, epochNs());
    if (removed.err) {
      if (config_.Log) std::fprintf(config_.Log, "torvane-server: store: %s\n", removed.err.message().c_str());
      return reply::error(res, 503, "the database cannot be written; try again later");
    }
    // The state read above is out of date by now, so it is not passed on and missing() asks the
    // store again.
    if (!removed.value) return missing(res, slug);  // deleted meanwhile
    reply::send(res, 204, "", "");
  }

  void history(const Request& req, Response& res) {
    const std::string& host = req.Capture;
    int limit = kHistoryDefaultLimit;
    if (req.hasParam("limit")) {
      const std::string v = req.param("limit");
      // Parsed straight over the default, which therefore stands only when the parameter is
      // absent.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
      if (ec != std::errc() || p != v.data() + v.size() || limit < 1 || limit > kHistoryRuns)
        return reply::error(res, 400, "limit: an integer from 1 to " + std::to_string(kHistoryRuns));
    }
    // Judged on the same runs as the host page, whatever the limit.
    auto h = histories_.host(host, kHistoryRuns);
    if (h.err) return reply::error(res, 503, "the database is not available");
    // A host is known by its runs alone, so an empty history means an unknown name.
    if (h.value.Runs.empty()) return reply::error(res, 404, "no report comes from a host named \"" + host + "\"");
    reply::send(res, 200, "application/json",
                historyJson(host, h.value, static_cast<size_t>(limit), config_.PublicURL));
  }

  // The page and the cursor of the next one ("" at the end), or false after
  // replying with an error.
  bool page(const Request& req, Response& res, std::vector<ListedReport>& rows, std::string& next) {
    // list() and csv() both come through here, which gives them the same parameters, rights and
    // paging. When this returns false the reply is already filled in and the caller must just
    // return.
    auto parsed = parseListQuery(req);
    if (auto* msg = std::get_if<std::string>(&parsed)) {
      reply::error(res, 400, *msg);
      return false;
    }
    ListQuery q = std::get<ListQuery>(parsed);
    // Checked before the store is asked, so both formats refuse alike.
    if (q.IncludeUnlisted && !isOperator(req)) {
      reply::error(res, 403, "only an operator's token (Authorization: Bearer) lists unlisted reports");
      return false;
    }
    const int want = q.Limit;
    q.Limit = want + 1;  // one more tells whether another page follows
    auto r = store_.list(q);
    if (r.err) {
      reply::error(res, 503, "the database is not available");
      return false;
    }
    rows = std::move(r.value);
    next.clear();
    // With a limit of 100 the store is asked for 101. If 101 come, the last is dropped and the
    // cursor names row 100, the last one shown; if 100 or fewer come, this is the end. A cursor
    // naming the dropped row would skip it on the next page.
    if (static_cast<int>(rows.size()) > want) {
      rows.resize(static_cast<size_t>(want));
      next = cursorText({rows.back().Row.ReceivedNs, rows.back().Id});
    }
    return true;
  }

  void list(const Request& req, Response& res) {
    std::vector<ListedReport> rows;
    std::string next;
    if (!page(req, res, rows, next)) return;
    // page() has already refused anyone but an operator who asks for this, so the parameter alone
    // is enough here.
    const bool operatorView = req.param("unlisted") == "yes";
    json items = json::array();
    for (const auto& item : rows) {
      const ReportRow& row = item.Row;
      json j = {
          {"slug", row.Slug},
          {"url", config_.PublicURL + "/r/" + row.Slug},
          {"host", row.Host},
          {"chip", row.Chip},
          {"generated_at",
           timestampText(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(row.GeneratedNs)))}};
      // Unmeasured figures are written as null rather than left out, so the items all have the
      // same keys.
      for (size_t i = 0; i < kFigureCount; ++i)
        j[std::string(kFigures[i].Name)] = row.Figures[i] ? json(*row.Figures[i]) : json(nullptr);
      if (operatorView) j["unlisted"] = row.Unlisted;
      items.push_back(std::move(j));
    }
    json out = {{"reports", std::move(items)}};
    // Left out on the last page: its absence is how a client knows to stop.
    if (!next.empty()) out["next_cursor"] = next;
    reply::send(res, 200, "application/json", dumpJson(out));
  }

  void csv(const Request& req, Response& res) {
    std::vector<ListedReport> rows;
    std::string next;
    if (!page(req, res, rows, next)) return;
    std::string out = "slug,url,host,chip,generated_at";
    // The header runs through the same table as the figures of a row, in the same order, so the
    // columns stay aligned when an entry is added.
    for (const auto& f : kFigures) {
      out += ',';
      out += f.Name;
    }
    out += "\r\n";
    for (const auto& item : rows) {
      const ReportRow& row = item.Row;
      appendCsvField(out, row.Slug);
      out += ',';
      appendCsvField(out, config_.PublicURL + "/r/" + row.Slug);
      out += ',';
      appendCsvField(out, row.Host);
      out += ',';
      appendCsvField(out, row.Chip);
      out += ',';
      out += timestampText(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(row.GeneratedNs)));
      // The comma is written even when there is no value: an unmeasured figure is an empty cell,
      // not a 0 and not a shifted column.
      for (const auto& f : row.Figures) {
        out += ',';
        if (f) out += csvNumber(*f);
      }
      out += "\r\n";
    }
    // CSV has no place for a cursor beside its rows, so it travels in a header.
    HeaderList extra;
    if (!next.empty()) extra.emplace_back("X-Next-Cursor", next);
    reply::send(res, 200, "text/csv; charset=utf-8", std::move(out), extra);
  }

  void health(Response& res) {
    if (Error e = store_.ping()) return reply::error(res, 503, "database: " + e.message());
    reply::send(res, 200, "text/plain; charset=utf-8", "ok");
  }

  // A submission between its validation and its reply.
  struct Submission {
    // Filled by submit() except for the slug, which store() sets anew at each attempt.
    ReportRow Row;
    std::string Body, DeleteToken, DeleteHash;
    // Each path of the store's callback ends in one call of this or in another attempt.
    Reply Done;
  };

  // A handler that replies later is given no Response to fill, so one is built here. submit() uses
  // it too, before a Submission exists.
  static void fail(const Reply& done, int status, std::string_view message) {
    Response res;
    reply::error(res, status, message);
    done(std::move(res));
  }

  // 60 random bits: a collision (or a deleted report's slug) is a retry,
  // not a failure.
  void store(std::shared_ptr<Submission> s, int attempt) {
    s->Row.Slug = newSlug();
    // The callback holds s, which keeps the submission alive until it is answered. It holds this
    // as a plain pointer, so the Api must still exist when the store calls back.
    store_.putThen(s->Row, s->Body, s->DeleteHash, [this, s, attempt](Result<bool> put) {
      if (put.err) {
        if (config_.Log) std::fprintf(config_.Log, "torvane-server: store: %s\n", put.err.message().c_str());
        return fail(s->Done, 503, "the database cannot be written; try again later");
      }
      if (!put.value) {
        // A false put means the slug could not be used. Attempts run from 0 to 3, so four slugs
        // are tried before the 503; the delete token and the time of receipt stay the same
        // throughout.
        if (attempt + 1 < 4) return store(s, attempt + 1);
        return fail(s->Done, 503, "no free identifier; try again");
      }
      // Judged and sent on the notifier's threads: the reply does not wait.
      // An unlisted run is in no host's history, so it is not announced.
      if (config_.Notify && !s->Row.Unlisted) config_.Notify->reportStored(s->Row.Host, s->Row.ReceivedNs);
      const ReportRow& row = s->Row;
      json j = {{"slug", row.Slug}, {"url", config_.PublicURL + "/r/" + row.Slug}, {"delete_token", s->DeleteToken}};
      Response res;
      reply::send(res, 201, "application/json", dumpJson(j));
      s->Done(std::move(res));
    });
  }

  void log(const Request& req, const Response& res) {
    if (!config_.Log) return;
    // The start is taken once the head has been read, so the time covers the body and the handling
    // but not a slow head.
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - req.Start).count();
    const std::string when = timestampText(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now())));
    // Peer, method and path are escaped because the client has a say in them. The size is that of
    // the body as built: a HEAD request logs it too, though no body is sent.
    std::fprintf(config_.Log, "%s %s %s \"%s\" %d %zu %.1fms\n", when.c_str(), logSafe(req.Peer).c_str(),
                 logSafe(req.Method).c_str(), logSafe(req.Path).c_str(), res.Status, res.Body.size(), ms);
  }

 private:
  bool isOperator(const Request& req) const {
    const auto token = bearerToken(req.header("Authorization"));
    // Without an operators' token file nobody is an operator, whatever token is sent.
    return token && config_.AdminTokens && config_.AdminTokens->matches(*token);
  }

  // 410 for a deleted report's slug, else 404.
  void missing(Response& res, const std::string& slug, std::optional<SlugState> known = std::nullopt) {
    // Callers that have just read the state pass it in; the others cost one more lookup, which can
    // itself fail and give a 503.
    if (!known) {
      auto info = store_.slugInfo(slug);
      if (info.err) return reply::error(res, 503, "the database is not available");
      known = info.value.State;
    }
    if (*known == SlugState::Deleted) return reply::error(res, 410, "report " + slug + " was deleted");
    reply::error(res, 404, "no report " + slug);
  }

  Store& store_;
  ApiConfig config_;
  RateLimiter limiter_, readLimiter_;
  Histories& histories_;
};

}  // namespace

std::string newSlug() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  uint64_t bits = 0;
  size_t got = 0;
  // getrandom() may return fewer bytes than asked, or -1 when a signal interrupts it, so the loop
  // goes on from got until all eight bytes are filled.
  while (got < sizeof bits) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  // Twelve characters of five bits use 60 of the 64 bits; the top four are left over.
  std::string slug(12, 'a');
  for (auto& c : slug) {
    // The alphabet has exactly 32 characters, so five bits pick one without bias: a value of 0
    // gives 'a', 27 gives '3'.
    c = kAlphabet[bits & 31];
    bits >>= 5;
  }
  return slug;
}

void installApi(Router& router, Store& store, const ApiConfig& config, Histories& histories) {
  // The closures below share ownership, so the Api lives as long as the router keeps any of them.
  // The store and the histories are held by reference and must outlive the router.
  auto api = std::make_shared<Api>(store, config, histories);
  // Two steps: admit() sees the head alone and can refuse before the body is read, then submit()
  // gets the whole body. The other routes have no such first step, and the server refuses a body
  // sent to them.
  router.post(
      "/api/submit", config.MaxBody, [api](const Request& req, Response& res) { return api->admit(req, res); },
      LaterHandler([api](const Request& req, Reply done) { api->submit(req, std::move(done)); }));
  router.get("/api/reports/{}", [api](const Request& req, Response& res) { api->get(req, res); });
  router.del("/api/reports/{}", [api](const Request& req, Response& res) { api->remove(req, res); });
  router.get("/api/reports", [api](const Request& req, Response& res) { api->list(req, res); });
  router.get("/api/reports.csv", [api](const Request& req, Response& res) { api->csv(req, res); });
  router.get("/api/hosts/{}/history", [api](const Request& req, Response& res) { api->history(req, res); });
  router.get("/healthz", [api](const Request&, Response& res) { api->health(res); });

  // The published descriptions: built once, served as they are.
  auto schema = std::make_shared<const std::string>(reportSchemaJSON());
  router.get("/api/schema/report.json",
             [schema](const Request&, Response& res) { reply::send(res, 200, "application/schema+json", *schema); });
  router.get("/api/openapi.json", [](const Request&, Response& res) {
    reply::send(res, 200, "application/json", std::string(openAPIDescription()));
  });

  // Metrics: every reply, the layer's own refusals included, is counted
  // where it is logged. The hosts with a confirmed regression are the fleet
  // panel's, from the same histories.
  auto metrics = std::make_shared<ServerMetrics>();
  // Copied out because config is the caller's object and may be gone when the closure runs.
  Notifier* notifier = config.Notify;
  router.get("/metrics", [metrics, &store, &histories, notifier](const Request&, Response& res) {
    ServerMetrics::Gauges g;
    // A lookup that fails just leaves its gauge at the default, so the counters can still be read
    // while the database is down.
    if (auto n = store.reportCount(); !n.err) g.ReportsStored = n.value;
    if (auto now = stampOf(store); !now.err)
      if (auto f = histories.fleet(now.value); !f.err) g.HostsWithRegression = static_cast<int64_t>(f.value.size());
    if (notifier) {
      const DeliveryCounts c = notifier->counts();
      g.Deliveries = ServerMetrics::Gauges::Webhooks{c.Delivered, c.Failed, c.GivenUp, c.Waiting};
    }
    reply::send(res, 200, "text/plain; version=0.0.4; charset=utf-8", metrics->exposition(g, programVersion));
  });
  router.setLogger([api, metrics](const Request& req, const Response& res) {
    api->log(req, res);
    // A refusal before a head was read has no start: it took no time.
    const auto now = std::chrono::steady_clock::now();
    const auto start = req.Start == std::chrono::steady_clock::time_point{} ? now : req.Start;
    // The route's pattern is passed, not the path, so requests for a thousand reports count under
    // one "/api/reports/{}".
    metrics->request(req.Method, req.Route, res.Status, std::chrono::duration<double>(now - start).count(),
                     res.Refusal);
  });
  // Set on the router rather than on one route, which is why admitRead() has to pick out the
  // exempt paths itself.
  router.setGate([api](const Request& req, Response& res) { return api->admitRead(req, res); });
}
