// PostgreSQL back-end, for several servers sharing one database: a pool of
// libpq connections, each with every statement prepared once, and values only
// ever sent as parameters. An insert runs in autocommit mode, so put returns
// after its COMMIT; PostgreSQL itself groups the WAL flushes of concurrent
// commits.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>

#include "migrations.hpp"
#include "pool.hpp"
#include "storage.hpp"
#include "storage_pages.hpp"
#include "storage_sql.hpp"
#include "utf8.hpp"

namespace {

// Held by the transaction that creates or upgrades the schema, so that
// servers starting together on one database migrate one after the other.
constexpr int64_t kMigrationLock = 7306101300;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, ResultDeleter>;

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The password as written in the URL (user part or "password" parameter),
// and decoded; libpq quotes parts of a URL it cannot parse in its messages.
std::vector<std::string> secretsOf(const std::string& url) {
  std::vector<std::string> out;
  const size_t start = url.find("://");
  if (start == std::string::npos) return out;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", start + 3), url.size());
  const size_t at = url.rfind('@', authorityEnd - 1);
  if (at != std::string::npos && at > start + 2) {
    const size_t colon = url.find(':', start + 3);
    if (colon < at) out.push_back(url.substr(colon + 1, at - colon - 1));
  }
  for (size_t p = url.find('?'); p != std::string::npos; p = url.find('&', p + 1)) {
    const std::string_view rest = std::string_view(url).substr(p + 1);
    if (rest.rfind("password=", 0) == 0) out.emplace_back(rest.substr(9, rest.find_first_of("&#") - 9));
  }
  const size_t raw = out.size();
  for (size_t i = 0; i < raw; ++i) out.push_back(percentDecoded(out[i]));
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

// A message about `url` that shows no password: the URL itself redacted, and
// a message that quotes the password anyway replaced as a whole.
std::string scrubbed(std::string message, const std::string& url) {
  for (size_t at; (at = message.find(url)) != std::string::npos;) message.replace(at, url.size(), redactLocation(url));
  for (const auto& secret : secretsOf(url))
    if (message.find(secret) != std::string::npos) return "the database URL is not valid";
  return message;
}

std::string trimmed(const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Text as PostgreSQL takes it: well-formed UTF-8 without NUL. The report's
// exact bytes are kept in the body; its summary columns get U+FFFD for what
// cannot be stored, as the JSON replies would show it anyway.
std::string pgText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    const size_t n = s[i] == '\0' ? 0 : utf8Sequence(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += s[i] == '\0' ? 1 : bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Parameters of one statement; text format except the body (binary bytea).
// Also the binder of bindRow.
class Params {
 public:
  void text(std::string_view v) { add(held_.emplace_back(pgText(v))); }
  void integer(int64_t v) { add(held_.emplace_back(std::to_string(v))); }
  void boolean(bool v) { add(v ? "true" : "false"); }
  void real(const std::optional<double>& v) {
    if (!v) return add(nullptr);
    char b[32];
    auto [p, ec] = std::to_chars(b, b + sizeof b, *v);
    add(held_.emplace_back(b, p));
  }
  void bytes(std::string_view v) {
    values_.push_back(v.data());
    lengths_.push_back(static_cast<int>(v.size()));
    formats_.push_back(1);
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void add(const std::string& v) { add(v.c_str()); }
  void add(const char* v) {
    values_.push_back(v);
    lengths_.push_back(0);
    formats_.push_back(0);
  }
  std::deque<std::string> held_;  // stable addresses for values_
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
};

bool succeeded(const PGresult* r) {
  const auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

int64_t integerAt(const PGresult* r, int row, int col) { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); }
std::string textAt(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

// The columns of one result row in text format, for readRow.
struct Reader {
  const PGresult* r;
  int row;
  std::string text(int col) const { return textAt(r, row, col); }
  int64_t integer(int col) const { return integerAt(r, row, col); }
  bool boolean(int col) const { return PQgetvalue(r, row, col)[0] == 't'; }
  std::optional<double> real(int col) const {
    if (PQgetisnull(r, row, col)) return std::nullopt;
    return std::strtod(PQgetvalue(r, row, col), nullptr);
  }
};

// One row of "SELECT id, <summaryColumns()>".
ListedReport listedAt(const PGresult* r, int row) {
  ListedReport item;
  item.Id = integerAt(r, row, 0);
  readRow(Reader{r, row}, 1, item.Row);
  return item;
}

// Whether an idle session's server has gone. A server that ends a session
// sends an error (taken as a notice while idle) and then closes: reading
// until nothing more is there finds the close.
bool lost(PGconn* c) {
  if (PQstatus(c) != CONNECTION_OK) return true;
  pollfd p{PQsocket(c), POLLIN, 0};
  while (poll(&p, 1, 0) > 0)
    if (!PQconsumeInput(c)) break;
  return PQstatus(c) != CONNECTION_OK;
}

// The n-th placeholder. Appending, not operator+: g++ 12 gives a false
// -Wrestrict on "$" + text.
std::string dollar(int n) { return std::string("$").append(std::to_string(n)); }

struct Conn {
  PGconn* pg = nullptr;
  bool prepared = false;  // this session has the statements
  ~Conn() { PQfinish(pg); }
};

class PostgresStore : public Store {
 public:
  Error init(const std::string& url, int connections) {
    url_ = url;
    for (int i = 0; i < connections; ++i) {
      auto c = std::make_unique<Conn>();
      // application_name may be set by the URL, which comes after it; the
      // encoding is ours, since the columns hold our well-formed UTF-8.
      const char* keys[] = {"application_name", "dbname", "client_encoding", nullptr};
      const char* values[] = {"torvane-server", url.c_str(), "UTF8", nullptr};
      c->pg = PQconnectdbParams(keys, values, 1);
      if (!c->pg) return Error("postgresql: out of memory");
      if (PQstatus(c->pg) != CONNECTION_OK) return failure(c->pg, nullptr, "connect");
      // "already exists, skipping" and the like are not for the server's log.
      PQsetNoticeProcessor(
          c->pg, [](void*, const char*) {}, nullptr);
      if (i == 0) {
        Dialect dialect(*this, c->pg);
        if (Error e = migrate(dialect)) return e;
      }
      pool_.add(std::move(c));
    }
    return {};
  }

  Result<bool> put(const ReportRow& row, std::string_view body) override {
    Params p;
    bindRow(row, p);
    p.bytes(body);
    auto r = run("put", p, 0);
    Result<bool> out;
    if (r.err)
      out.err = r.err;
    else
      out.value = std::string_view(PQcmdTuples(r.value.get())) == "1";
    return out;
  }

  Result<std::optional<std::string>> body(const std::string& slug) override {
    Params p;
    p.text(slug);
    auto r = run("body", p, 1);
    Result<std::optional<std::string>> out;
    if (r.err)
      out.err = r.err;
    else if (PQntuples(r.value.get()) > 0)
      out.value = textAt(r.value.get(), 0, 0);
    return out;
  }

  Result<std::vector<std::pair<std::string, std::string>>> bodies(const std::vector<std::string>& slugs) override {
    Result<std::vector<std::pair<std::string, std::string>>> out;
    if (slugs.empty()) return out;
    Params p;
    for (const auto& slug : slugs) p.text(slug);
    // Binary results: the body byte for byte, the slug as its text.
    auto r =
        run(nullptr, p, 1, "SELECT slug, body FROM reports WHERE slug IN " + placeholderList(slugs.size(), dollar));
    if (r.err) {
      out.err = r.err;
      return out;
    }
    for (int i = 0; i < PQntuples(r.value.get()); ++i)
      out.value.emplace_back(textAt(r.value.get(), i, 0), textAt(r.value.get(), i, 1));
    return out;
  }

  Result<std::vector<ListedReport>> list(const ListQuery& q) override {
    const bool byHost = !q.Host.empty() || q.ExactHost;
    Params p;
    if (byHost) p.text(q.Host);
    if (!q.Chip.empty()) p.text(q.Chip);
    const ListCursor after = q.After.value_or(ListCursor{INT64_MAX, INT64_MAX});
    p.integer(q.SinceNs.value_or(INT64_MIN));
    p.integer(q.UntilNs.value_or(INT64_MAX));
    p.integer(after.ReceivedNs);
    p.integer(after.Id);
    p.integer(q.Limit);
    static const char* const names[] = {"list", "list_chip", "list_host", "list_host_chip"};
    return listed(run(names[(byHost ? 2 : 0) + (q.Chip.empty() ? 0 : 1)], p, 0));
  }

  Result<int64_t> latestId() override {
    auto r = run("latest_id", Params{}, 0);
    Result<int64_t> out;
    if (r.err)
      out.err = r.err;
    else
      out.value = integerAt(r.value.get(), 0, 0);
    return out;
  }

  Result<std::vector<FigureRow>> figuresAfter(int64_t afterId, int limit) override {
    Params p;
    p.integer(afterId);
    p.integer(limit);
    auto r = run("figures_after", p, 0);
    Result<std::vector<FigureRow>> out;
    if (r.err) {
      out.err = r.err;
      return out;
    }
    const PGresult* res = r.value.get();
    for (int i = 0, n = PQntuples(res); i < n; ++i) {
      FigureRow row;
      row.Id = integerAt(res, i, 0);
      row.Chip = textAt(res, i, 1);
      row.Host = textAt(res, i, 2);
      readFigures(Reader{res, i}, 3, row.Figures);
      out.value.push_back(std::move(row));
    }
    return out;
  }

  // One statement per combination of filters and sort: sent with its
  // parameters as an unnamed statement rather than prepared for each.
  Result<std::vector<ListedReport>> browse(const BrowseFilter& f) override {
    Params p;
    if (!f.Host.empty()) p.text(f.Host);
    if (!f.Chip.empty()) p.text(f.Chip);
    if (!f.Distribution.empty()) p.text(f.Distribution);
    p.integer(f.Limit);
    p.integer(f.Offset);
    return listed(run(nullptr, p, 0, browseSql(f, dollar)));
  }

  Result<std::vector<ListedReport>> latestPerHost(int perHost) override {
    Params p;
    p.integer(perHost);
    return listed(run("latest_per_host", p, 0));
  }

  Error ping() override { return run("ping", Params{}, 0).err; }

 private:
  Error failure(PGconn* c, const PGresult* r, const std::string& what) const {
    const char* m = r ? PQresultErrorMessage(r) : nullptr;
    if (!m || !*m) m = PQerrorMessage(c);
    return Error("postgresql: " + what + ": " + scrubbed(trimmed(m), url_));
  }

  // The migration lock is an advisory lock of the transaction's.
  class Dialect : public MigrationDialect {
   public:
    Dialect(const PostgresStore& store, PGconn* c) : store_(store), c_(c) {}
    Error lock() override {
      if (Error e = exec("BEGIN")) return e;
      Params p;
      p.integer(kMigrationLock);
      return query("SELECT pg_advisory_xact_lock($1)", p).err;
    }
    Error exec(const std::string& sql) override {
      Res r(PQexec(c_, sql.c_str()));
      if (!succeeded(r.get())) return store_.failure(c_, r.get(), "migrate");
      return {};
    }
    Result<std::optional<int>> readVersion() override {
      Result<std::optional<int>> out;
      auto v = query("SELECT version FROM schema_version", {});
      if (v.err)
        out.err = v.err;
      else if (PQntuples(v.value.get()) > 0)
        out.value = static_cast<int>(integerAt(v.value.get(), 0, 0));
      return out;
    }
    Error writeVersion(int version) override {
      Params p;
      p.integer(version);
      return query("UPDATE schema_version SET version = $1", p).err;
    }
    const std::string& stepSql(const Migration& step) const override { return step.Postgres; }

   private:
    Result<Res> query(const char* sql, const Params& p) const {
      Result<Res> out;
      out.value.reset(PQexecParams(c_, sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0));
      if (!succeeded(out.value.get())) out.err = store_.failure(c_, out.value.get(), "migrate");
      return out;
    }
    const PostgresStore& store_;
    PGconn* c_;
  };

  // A session that has lost its server (the database restarted, say) is
  // reset here, on its next use and before anything is sent on it, so that
  // even an insert, which is never retried, does not fail for it. The reset
  // session has none of the old one's prepared statements.
  Error ready(Conn& c) const {
    if (lost(c.pg)) {
      c.prepared = false;
      PQreset(c.pg);
      if (PQstatus(c.pg) != CONNECTION_OK) return failure(c.pg, nullptr, "reconnect");
    }
    if (c.prepared) return {};
    std::string marks = dollar(1);
    for (int i = 2; i <= kSummaryColumnCount + 1; ++i) marks.append(", ").append(dollar(i));
    const std::pair<const char*, std::string> statements[] = {
        {"put",
         "INSERT INTO reports (" + summaryColumns() + ", body) VALUES (" + marks + ") ON CONFLICT (slug) DO NOTHING"},
        {"body", "SELECT body FROM reports WHERE slug = $1"},
        {"ping", "SELECT version FROM schema_version"},
        {"list", listSql(false, false, dollar)},
        {"list_chip", listSql(false, true, dollar)},
        {"list_host", listSql(true, false, dollar)},
        {"list_host_chip", listSql(true, true, dollar)},
        {"latest_id", "SELECT coalesce(max(id), 0) FROM reports"},
        {"figures_after", figuresAfterSql(dollar)},
        {"latest_per_host", latestPerHostSql(dollar)},
    };
    for (const auto& [name, sql] : statements) {
      Res r(PQprepare(c.pg, name, sql.c_str(), 0, nullptr));
      if (!succeeded(r.get())) return failure(c.pg, r.get(), std::string("prepare ") + name);
    }
    c.prepared = true;
    return {};
  }

  // Runs the prepared statement `name`, or else `sql`, on a pooled session.
  Result<Res> run(const char* name, const Params& p, int resultFormat, const std::string& sql = "") {
    Result<Res> out;
    auto c = pool_.checkout();
    out.err = ready(*c);
    if (!out.err) {
      out.value.reset(name ? PQexecPrepared(c->pg, name, p.count(), p.values(), p.lengths(), p.formats(), resultFormat)
                           : PQexecParams(c->pg, sql.c_str(), p.count(), nullptr, p.values(), p.lengths(), p.formats(),
                                          resultFormat));
      if (!succeeded(out.value.get())) {
        out.err = failure(c->pg, out.value.get(), name ? name : "query");
        out.value.reset();
      }
    }
    return out;
  }

  static Result<std::vector<ListedReport>> listed(const Result<Res>& r) {
    Result<std::vector<ListedReport>> out;
    if (r.err) {
      out.err = r.err;
      return out;
    }
    for (int i = 0, n = PQntuples(r.value.get()); i < n; ++i) out.value.push_back(listedAt(r.value.get(), i));
    return out;
  }

  std::string url_;
  Pool<Conn> pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, int connections) {
  return openBackend<PostgresStore>(url, connections);
}
