// SPDX-License-Identifier: Apache-2.0
// PostgreSQL back-end, for several servers sharing one database: a pool of
// libpq connections, each with every statement prepared once, and values only
// ever sent as parameters. An insert runs in autocommit mode, so put returns
// after its COMMIT; PostgreSQL itself groups the WAL flushes of concurrent
// commits. A database that stops answering costs a request a bounded wait:
// connecting, each statement and each reply have a time limit.
// A deleted row stays in the table file as a dead tuple until VACUUM
// reclaims its space (see the README).
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>

#include "migrations.hpp"
#include "pg_session.hpp"
#include "pool.hpp"
#include "storage.hpp"
#include "storage_pages.hpp"
#include "storage_sql.hpp"
#include "utf8.hpp"

namespace {

// Held by the transaction that creates or upgrades the schema, so that
// servers starting together on one database migrate one after the other.
constexpr int64_t kMigrationLock = 7306101300;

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
  void null() { add(nullptr); }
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

// The n-th placeholder. Appending, not operator+: g++ 12 gives a false
// -Wrestrict on "$" + text.
std::string dollar(int n) { return std::string("$").append(std::to_string(n)); }

class PostgresStore : public Store {
 public:
  Error init(const std::string& url, int connections) {
    url_ = url;
    params_ = connectionParams(url);
    for (int i = 0; i < connections; ++i) {
      auto c = std::make_unique<PgSession>();
      c->pg = connectWith(params_);
      if (!c->pg) return Error("postgresql: out of memory");
      if (PQstatus(c->pg) != CONNECTION_OK) return failure(c->pg, nullptr, "connect");
      // "already exists, skipping" and the like are not for the server's log.
      PQsetNoticeProcessor(
          c->pg, [](void*, const char*) {}, nullptr);
      if (i == 0) {
        Dialect dialect(*this, c->pg);
        if (Error e = migrate(dialect)) return e;
      }
      // Ready before the first request, so that each session knows its
      // statement timeout when its server first fails to answer.
      if (Error e = ready(*c)) return e;
      pool_.add(std::move(c));
    }
    return {};
  }

  bool waitsOnServer() const override { return true; }

  Result<bool> put(const ReportRow& row, std::string_view body, std::string_view deleteHash) override {
    Params p;
    bindRow(row, p);
    p.bytes(body);
    if (deleteHash.empty())
      p.null();
    else
      p.text(deleteHash);
    return changed(run("put", p, 0));
  }

  Result<SlugInfo> slugInfo(const std::string& slug) override {
    Params p;
    p.text(slug);
    auto r = run("slug_info", p, 0);
    Result<SlugInfo> out;
    if (r.err) {
      out.err = r.err;
    } else if (PQntuples(r.value.get()) > 0) {
      const PGresult* res = r.value.get();
      const bool stored = PQgetvalue(res, 0, 0)[0] == 't';
      out.value.State = stored ? SlugState::Stored : SlugState::Deleted;
      out.value.Unlisted = PQgetvalue(res, 0, 1)[0] == 't';
      out.value.DeleteHash = textAt(res, 0, 2);
    }
    return out;
  }

  Result<bool> remove(const std::string& slug, int64_t nowNs) override {
    Params p;
    p.text(slug);
    p.integer(nowNs);
    return changed(run("remove", p, 0));
  }

  Result<int> removeReceivedBefore(int64_t beforeNs, int limit, int64_t nowNs) override {
    Params p;
    p.integer(beforeNs);
    p.integer(limit);
    p.integer(nowNs);
    auto r = run("remove_before", p, 0);
    Result<int> out;
    if (r.err)
      out.err = r.err;
    else
      out.value = std::atoi(PQcmdTuples(r.value.get()));
    return out;
  }

  Result<int64_t> latestDeletion() override { return single("latest_deletion"); }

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
        run(nullptr, p, 1,
            "SELECT slug, body FROM reports WHERE NOT unlisted AND slug IN " + placeholderList(slugs.size(), dollar));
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
    p.boolean(q.IncludeUnlisted);
    p.integer(q.Limit);
    static const char* const names[] = {"list", "list_chip", "list_host", "list_host_chip"};
    return listed(run(names[(byHost ? 2 : 0) + (q.Chip.empty() ? 0 : 1)], p, 0));
  }

  Result<int64_t> latestId() override { return single("latest_id"); }
  Result<int64_t> reportCount() override { return single("report_count"); }

  // The one integer that a statement without parameters answers.
  Result<int64_t> single(const char* statement) {
    auto r = run(statement, Params{}, 0);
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
      readFigureRow(Reader{res, i}, row);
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
  Error failure(PGconn* c, const PGresult* r, const std::string& what) const { return pgFailure(c, r, what, url_); }

  // The migration lock is an advisory lock of the transaction's.
  class Dialect : public MigrationDialect {
   public:
    Dialect(const PostgresStore& store, PGconn* c) : store_(store), c_(c) {}
    Error lock() override {
      if (Error e = exec("BEGIN")) return e;
      // Building an index on a large table may take longer than any
      // request should; so may waiting for another server's migration.
      if (Error e = exec("SET LOCAL statement_timeout = 0")) return e;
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

  // A session that has lost its server (the database restarted, say) or
  // missed a reply's deadline is reset here, on its next use and before
  // anything is sent on it, so that even an insert, which is never retried,
  // does not fail for it. The reset session has none of the old one's
  // prepared statements.
  Error ready(PgSession& c) const {
    if (c.broken || lost(c.pg)) {
      c.prepared = false;
      c.broken = false;
      PQreset(c.pg);
      if (PQstatus(c.pg) != CONNECTION_OK) return failure(c.pg, nullptr, "reconnect");
    }
    if (c.prepared) return {};
    if (Error e = startSession(c, url_)) return e;
    // Typed: in a SELECT list nothing tells PostgreSQL a parameter's type.
    std::vector<std::string> types;
    for (const auto& column : kRowColumns)
      types.push_back(std::visit(
          [](auto member) {
            using T = std::decay_t<decltype(std::declval<ReportRow>().*member)>;
            return std::is_same_v<T, std::string> ? "text" : std::is_same_v<T, bool> ? "boolean" : "bigint";
          },
          column.Member));
    types.insert(types.end(), 2 * kFigureCount, "float8");
    types.insert(types.end(), {"bytea", "text"});  // the body, the delete token's hash
    std::string marks;
    for (size_t i = 0; i < types.size(); ++i)
      marks.append(i ? ", " : "").append(dollar(static_cast<int>(i) + 1)).append("::").append(types[i]);
    const std::pair<const char*, std::string> statements[] = {
        // $1 is the slug: a slug that was ever deleted is not stored again.
        {"put", "INSERT INTO reports (" + summaryColumns() + ", body, delete_hash) SELECT " + marks +
                    " WHERE NOT EXISTS (SELECT 1 FROM deleted_reports WHERE slug = $1) ON CONFLICT (slug) DO NOTHING"},
        {"slug_info",
         "SELECT true, unlisted, coalesce(delete_hash, '') FROM reports WHERE slug = $1 UNION ALL "
         "SELECT false, false, '' FROM deleted_reports WHERE slug = $1"},
        {"remove",
         "WITH gone AS (DELETE FROM reports WHERE slug = $1 RETURNING slug) INSERT INTO deleted_reports "
         "(slug, deleted_ns) SELECT slug, $2::bigint FROM gone ON CONFLICT (slug) DO NOTHING"},
        {"remove_before",
         "WITH gone AS (DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE received_ns < $1 "
         "ORDER BY received_ns, id LIMIT $2) RETURNING slug) INSERT INTO deleted_reports (slug, deleted_ns) "
         "SELECT slug, $3::bigint FROM gone ON CONFLICT (slug) DO NOTHING"},
        {"latest_deletion", "SELECT coalesce(max(id), 0) FROM deleted_reports"},
        {"body", "SELECT body FROM reports WHERE slug = $1"},
        {"ping", "SELECT version FROM schema_version"},
        {"list", listSql(false, false, dollar)},
        {"list_chip", listSql(false, true, dollar)},
        {"list_host", listSql(true, false, dollar)},
        {"list_host_chip", listSql(true, true, dollar)},
        {"latest_id", "SELECT coalesce(max(id), 0) FROM reports"},
        {"report_count", "SELECT count(*) FROM reports"},
        {"figures_after", figuresAfterSql(dollar)},
        {"latest_per_host", latestPerHostSql(dollar)},
    };
    for (const auto& [name, sql] : statements) {
      auto r = await(c, PQsendPrepare(c.pg, name, sql.c_str(), 0, nullptr), std::string("prepare ") + name, url_);
      if (r.err) return r.err;
    }
    c.prepared = true;
    return {};
  }

  // Runs the prepared statement `name`, or else `sql`, on a pooled session.
  Result<Res> run(const char* name, const Params& p, int resultFormat, const std::string& sql = "") {
    Result<Res> out;
    auto c = pool_.checkout();
    if (!c) {
      out.err = Error("postgresql: " + pool_.busy().message());
      return out;
    }
    if ((out.err = ready(*c))) return out;
    const int sent =
        name ? PQsendQueryPrepared(c->pg, name, p.count(), p.values(), p.lengths(), p.formats(), resultFormat)
             : PQsendQueryParams(c->pg, sql.c_str(), p.count(), nullptr, p.values(), p.lengths(), p.formats(),
                                 resultFormat);
    return await(*c, sent, name ? name : "query", url_);
  }

  // Whether the statement changed one row.
  static Result<bool> changed(const Result<Res>& r) {
    Result<bool> out;
    if (r.err)
      out.err = r.err;
    else
      out.value = std::string_view(PQcmdTuples(r.value.get())) == "1";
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
  ConnParams params_;
  Pool<PgSession> pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, int connections) {
  return openBackend<PostgresStore>(url, connections);
}
