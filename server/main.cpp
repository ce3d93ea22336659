// SPDX-License-Identifier: Apache-2.0
// torvane-server: flags -> open storage -> serve -> drain on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "api.hpp"
#include "history.hpp"
#include "httpd.hpp"
#include "notifier.hpp"
#include "outbox.hpp"
#include "pages_http.hpp"
#include "retention.hpp"
#include "storage.hpp"
#include "tokens.hpp"
#include "version.hpp"

namespace {

// Enough threads to keep the processors busy while some wait.
const int kDefaultThreads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));

// The flags' values, with the defaults --help shows. CLI11 writes into these fields through
// references, so the object must outlive the parse.
struct Options {
  std::string Listen = "127.0.0.1:8080";
  std::string Database = "torvane-results.db";
  std::string PublicURL;
  std::string TlsCert, TlsKey;
  // At least 4, even where hardware_concurrency cannot tell and returns 0.
  int Threads = kDefaultThreads;
  std::string SubmitFrom;
  int RateLimit = 60;
  int ReadLimit = 1200;
  // 1 << 20 is 1048576 bytes, 1 MiB.
  size_t MaxBody = 1 << 20;
  int ConnectionsPerAddress = 32;
  std::string AdminTokenFile, SubmitTokenFile;
  int KeepDays = 0;  // 0: keep for ever
  std::string Delete;
  std::vector<std::string> Webhooks;
  std::string WebhookSecretFile;
  bool WebhookImprovements = false;
  // The regression detector's thresholds, in the units of the flags.
  double RegressionMinEffect = RegressionSettings{}.MinEffect * 100;
  double RegressionNoiseFloor = RegressionSettings{}.NoiseFloor * 100;
  // Three of its fields are bound to flags directly. MinEffect and NoiseFloor are fractions here
  // and are overwritten after the parse from the two percentages above.
  RegressionSettings Regression;
};

// The webhooks' secret: the file's text less a final line break. Its
// content never appears in a message.
Result<std::string> readSecret(const std::string& path) {
  Result<std::string> r;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.err = Error::fromErrno("cannot read " + path, errno);
    return r;
  }
  std::ostringstream text;
  text << in.rdbuf();
  r.value = text.str();
  while (!r.value.empty() && (r.value.back() == '\n' || r.value.back() == '\r')) r.value.pop_back();
  // A file with nothing but line breaks ends up here too, so events are never signed with an empty
  // secret.
  if (r.value.empty()) r.err = Error(path + " is empty");
  return r;
}

// "127.0.0.1:8080", "[::1]:8080" -> host and port; false when malformed.
bool splitListen(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, since an IPv6 host has colons of its own. Without a colon,
  // or with nothing before it, the text is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string p = text.substr(colon + 1);
  // Digits only and at most five of them, so that stoi can neither throw nor overflow; 65536 to
  // 99999 are left to the range check below.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return port <= 65535 && !host.empty();
}

// --delete SLUG: the report goes as a DELETE would take it, without HTTP.
int deleteReport(const std::string& database, const std::string& slug) {
  // One connection is enough for a single deletion. The exit status is 0 when the report was
  // deleted, 1 when there was nothing to delete and 2 when the database failed.
  auto store = openStore(database, 1);
  if (store.err) {
    std::fprintf(stderr, "torvane-server: database %s: %s\n", redactLocation(database).c_str(),
                 store.err.message().c_str());
    return 2;
  }
  auto removed = store.value->remove(slug, epochNs());
  if (removed.err) {
    std::fprintf(stderr, "torvane-server: --delete %s: %s\n", slug.c_str(), removed.err.message().c_str());
    return 2;
  }
  if (removed.value) {
    std::fprintf(stderr, "torvane-server: deleted report %s\n", slug.c_str());
    return 0;
  }
  // Asked only after remove found nothing, to tell a report deleted earlier from a slug that was
  // never there.
  auto info = store.value->slugInfo(slug);
  const bool deleted = !info.err && info.value.State == SlugState::Deleted;
  std::fprintf(stderr, "torvane-server: --delete %s: %s\n", slug.c_str(),
               deleted ? "already deleted" : "no such report");
  return 1;
}

// A token file read at start; a file that cannot be read then is an error.
Result<std::unique_ptr<TokenFile>> openTokenFile(const std::string& path) {
  Result<std::unique_ptr<TokenFile>> r;
  // Without the flag the result is a null pointer and no error, which callers must tell from a
  // failed read.
  if (path.empty()) return r;
  r.value = std::make_unique<TokenFile>(path);
  // The assignment is the condition: a failed reload leaves its error in r.err, and the unusable
  // object is dropped.
  if ((r.err = r.value->reload())) r.value.reset();
  return r;
}

// How long the requests in flight may take after SIGINT or SIGTERM.
constexpr auto kDrainLimit = std::chrono::seconds(10);

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"torvane-server " + std::string(programVersion) +
               ": stores torvane reports submitted with -submit and serves them back"};
  app.add_option("--listen", o.Listen, "ADDR:PORT to listen on")->capture_default_str();
  app.add_option("--database", o.Database, "SQLite file, or a postgresql:// URL")->capture_default_str();
  app.add_option("--public-url", o.PublicURL, "base of the report URLs it returns (default: http:// + listen address)");
  auto* cert = app.add_option("--tls-cert", o.TlsCert, "certificate (PEM) to serve HTTPS directly");
  auto* key = app.add_option("--tls-key", o.TlsKey, "private key (PEM) of --tls-cert");
  // Each needs the other, so past the parse either both TLS files are set or neither is. The code
  // below therefore tests TlsCert alone.
  cert->needs(key);
  key->needs(cert);
  app.add_option("--threads", o.Threads, "database connections, and HTTP threads (with SQLite at most the default)")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_option("--submit-from", o.SubmitFrom, "CIDR[,CIDR...] allowed to submit (default: any)");
  app.add_option("--rate-limit", o.RateLimit, "submissions per minute per client address; 0 = off")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--read-limit", o.ReadLimit,
                 "other requests (pages, CSV, API reads) per minute per client address; 0 = off")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--max-body", o.MaxBody, "largest submission in bytes")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--connections-per-address", o.ConnectionsPerAddress,
                 "open connections per client address (an IPv6 client's /64); 0 = no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--admin-token-file", o.AdminTokenFile,
                 "the operator's tokens, one a line: delete any report, list unlisted ones (read again on SIGHUP)");
  app.add_option("--submit-token-file", o.SubmitTokenFile,
                 "a submission needs Authorization: Bearer with one of this file's tokens (read again on SIGHUP)");
  app.add_option("--keep-days", o.KeepDays, "delete reports received more than N days ago; 0 = keep for ever")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000000));
  app.add_option("--delete", o.Delete, "delete the report SLUG from --database and exit (no HTTP)");
  // Without extra arguments each --webhook takes exactly one URL, so the flag is repeated for more
  // and does not swallow what follows.
  auto* hooks =
      app.add_option("--webhook", o.Webhooks, "URL to POST each new confirmed regression to, signed (repeatable)")
          ->allow_extra_args(false);
  auto* secret = app.add_option("--webhook-secret-file", o.WebhookSecretFile,
                                "file holding the secret that signs webhook events (HMAC-SHA256)");
  app.add_flag("--webhook-improvements", o.WebhookImprovements, "send confirmed improvements to the webhooks too")
      ->needs(hooks);
  // The two flags require each other, so whenever there is a webhook below, the path of its secret
  // is set.
  hooks->needs(secret);
  secret->needs(hooks);
  app.add_option("--regression-min-effect", o.RegressionMinEffect,
                 "PERCENT: smallest change of a figure that is marked")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--regression-suspect", o.Regression.SuspectNoise,
                 "NOISE: a single run this many noise widths off its baseline is a suspected step")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 100.0));
  app.add_option("--regression-confirm", o.Regression.ConfirmNoise,
                 "NOISE: two runs in a row whose mean is this many of its noise widths off confirm a step")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 100.0));
  app.add_option("--regression-window", o.Regression.Window, "RUNS: the baseline is the median of this many")
      ->capture_default_str()
      ->check(CLI::Range(3, 500));
  app.add_option("--regression-min-runs", o.Regression.MinRuns, "RUNS: fewer on a level and nothing is marked")
      ->capture_default_str()
      ->check(CLI::Range(2, 500));
  app.add_option("--regression-noise-floor", o.RegressionNoiseFloor, "PERCENT: the least noise assumed")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 100.0));
  // CLI11 reports --help through the same exception; exit prints the matching text and returns the
  // status, which is 0 for help.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  // Only now are the percentages final: 5 on the command line becomes 0.05 in the settings.
  o.Regression.MinEffect = o.RegressionMinEffect / 100;
  o.Regression.NoiseFloor = o.RegressionNoiseFloor / 100;
  // Compares two flags, which the range checks on each of them cannot do. Equal values are
  // allowed.
  if (o.Regression.MinRuns > o.Regression.Window) {
    std::fprintf(stderr, "torvane-server: --regression-min-runs must not exceed --regression-window\n");
    return 2;
  }

  std::string host;
  int port = 0;
  if (!splitListen(o.Listen, host, port)) {
    std::fprintf(stderr, "torvane-server: --listen %s: expected ADDR:PORT\n", o.Listen.c_str());
    return 2;
  }
  // Leaves before token files, webhooks, signals and the HTTP server are set up; past the checks
  // above a deletion needs only the database.
  if (!o.Delete.empty()) return deleteReport(o.Database, o.Delete);
  ApiConfig config;
  config.MaxBody = o.MaxBody;
  config.RateLimit = o.RateLimit;
  config.ReadLimit = o.ReadLimit;
  // Without the flag the list stays empty, which by the flag's help lets any address submit.
  if (!o.SubmitFrom.empty()) {
    auto cidrs = parseCidrList(o.SubmitFrom);
    if (cidrs.err) {
      std::fprintf(stderr, "torvane-server: --submit-from: %s\n", cidrs.err.message().c_str());
      return 2;
    }
    config.SubmitFrom = std::move(cidrs.value);
  }
  auto adminTokens = openTokenFile(o.AdminTokenFile);
  auto submitTokens = openTokenFile(o.SubmitTokenFile);
  for (const auto* t : {&adminTokens, &submitTokens}) {
    if (t->err) {
      std::fprintf(stderr, "torvane-server: %s\n", t->err.message().c_str());
      return 2;
    }
  }
  // Plain pointers, null where no file was given. The TokenFile objects stay owned by the two
  // results above, which therefore have to live until the server is gone.
  config.AdminTokens = adminTokens.value.get();
  config.SubmitTokens = submitTokens.value.get();

  WebhookConfig webhooks;
  for (const auto& url : o.Webhooks) {
    // Parsed here only to refuse a malformed URL at start; the text itself is what gets stored.
    if (auto u = parseWebhookUrl(url); u.err) {
      // Not the URL itself: chat tools put their token in it.
      std::fprintf(stderr, "torvane-server: --webhook: %s\n", u.err.message().c_str());
      return 2;
    }
    webhooks.Urls.push_back(url);
  }
  if (!o.Webhooks.empty()) {
    auto s = readSecret(o.WebhookSecretFile);
    if (s.err) {
      std::fprintf(stderr, "torvane-server: --webhook-secret-file: %s\n", s.err.message().c_str());
      return 2;
    }
    webhooks.Secret = std::move(s.value);
    webhooks.Improvements = o.WebhookImprovements;
  }

  // SIGINT, SIGTERM and SIGHUP are taken by one thread with sigwait; every
  // thread started from here on inherits the mask. A peer that goes away must not
  // kill the process through SIGPIPE.
  sigset_t stopSignals;
  // SIGUSR1 is no request from outside: main sends it to the signal thread at the end to wake it.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGUSR1);
  // Has to happen before anything below can start a thread. A signal that arrives during the start
  // stays pending until the signal thread waits for it, so a SIGTERM then still leads to an
  // orderly stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto store = openStore(o.Database, o.Threads);
  // Failures from here on end with status 1; the explicit checks of flags and files above return
  // 2.
  if (store.err) {
    std::fprintf(stderr, "torvane-server: database %s: %s\n", redactLocation(o.Database).c_str(),
                 store.err.message().c_str());
    return 1;
  }

  std::unique_ptr<Retention> retention;
  // Holds a reference to the store, so it has to be destroyed before it; the end of main does so
  // explicitly.
  if (o.KeepDays > 0) retention = std::make_unique<Retention>(*store.value, o.KeepDays, stderr);

  Router router;
  HttpdConfig http;
  http.Host = host;
  http.Port = port;
  // A thread per database connection where a query waits on the database
  // server; on SQLite no more than the default: its handlers wait for no
  // commit, and more threads than processors only take turns on them.
  http.Threads = store.value->waitsOnServer() ? o.Threads : std::min(o.Threads, kDefaultThreads);
  http.TlsCert = o.TlsCert;
  http.TlsKey = o.TlsKey;
  http.ConnectionsPerAddress = o.ConnectionsPerAddress;
  // Opened before the public URL is built, which needs the port, and before the routes are
  // installed; requests are served only from serve() on.
  auto opened = Httpd::open(http, router);
  if (opened.err) {
    std::fprintf(stderr, "torvane-server: %s\n", opened.err.message().c_str());
    return 1;
  }
  Httpd& server = *opened.value;
  // Read back because splitListen lets port 0 through, for which the system picks a free one. The
  // URL below must name the port in use.
  port = server.port();
  const bool v6 = host.find(':') != std::string::npos;
  const std::string origin = std::string(o.TlsCert.empty() ? "http://" : "https://") + (v6 ? "[" + host + "]" : host) +
                             ":" + std::to_string(port);
  // The slashes at the end are cut off below, so that a path beginning with one can be appended.
  config.PublicURL = o.PublicURL.empty() ? origin : o.PublicURL;
  while (!config.PublicURL.empty() && config.PublicURL.back() == '/') config.PublicURL.pop_back();
  // One set of histories for the pages, the API, /metrics and the webhooks,
  // so that an event is sent exactly for a mark the pages show.
  Histories histories(*store.value, o.Regression);
  std::unique_ptr<Notifier> notifier;
  if (!webhooks.Urls.empty()) {
    std::vector<std::string> receivers;
    for (const auto& u : webhooks.Urls) receivers.push_back(receiverKey(u));
    auto outbox = openOutbox(o.Database, receivers);
    if (outbox.err) {
      std::fprintf(stderr, "torvane-server: database %s: %s\n", redactLocation(o.Database).c_str(),
                   outbox.err.message().c_str());
      return 1;
    }
    // Known only now that the server is open, and needed before the notifier is built from this
    // configuration.
    webhooks.PublicURL = config.PublicURL;
    notifier = std::make_unique<Notifier>(*store.value, histories, std::move(outbox.value), webhooks);
    // A plain pointer that stays null without webhooks. It has to be set before installApi is
    // given the configuration.
    config.Notify = notifier.get();
  }
  installApi(router, *store.value, config, histories);
  // Also fills the pages' caches, so the start takes longer with a large store; serving begins
  // after it.
  installPages(router, *store.value, histories);

  // Uses main's variables by reference, so it is joined before any of them goes. No return may be
  // added between here and the join: destroying a std::thread that is still joinable calls
  // std::terminate.
  std::thread signals([&] {
    while (true) {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      if (sig == SIGUSR1) return;  // serving ended on its own
      if (sig == SIGHUP) {
        // A file that was not given is a null pointer here. Each file is reloaded on its own, so a
        // failure of one does not hold up the other or the certificate.
        for (TokenFile* t : {adminTokens.value.get(), submitTokens.value.get()}) {
          if (!t) continue;
          if (Error e = t->reload())
            std::fprintf(stderr, "torvane-server: SIGHUP: keeping the tokens in use: %s\n", e.message().c_str());
          else
            std::fprintf(stderr, "torvane-server: SIGHUP: tokens of %s read again\n", t->path().c_str());
        }
        // Token files and a renewed certificate are taken up without a
        // restart; nothing else is reloaded.
        if (o.TlsCert.empty()) {
          std::fprintf(stderr, "torvane-server: SIGHUP: no certificate to reload\n");
        } else if (Error e = server.reloadTls()) {
          std::fprintf(stderr, "torvane-server: SIGHUP: keeping the certificate in use: %s\n", e.message().c_str());
        } else {
          std::fprintf(stderr, "torvane-server: SIGHUP: certificate and key reloaded\n");
        }
        std::fflush(stderr);
        continue;
      }
      // Only SIGINT and SIGTERM are left at this point.
      std::fprintf(stderr, "torvane-server: %s: finishing the requests in flight\n",
                   sig == SIGINT ? "SIGINT" : "SIGTERM");
      // Makes serve() below return once the requests are done or the limit is reached. The thread
      // then ends, and since the signals remain blocked, a second SIGTERM does not cut the wait
      // short.
      server.stop();
      return;
    }
  });

  // Started after the signal mask is set and the routes are installed, just before serving begins.
  if (notifier) notifier->start();
  std::fprintf(stderr, "torvane-server %s: listening on %s, public URL %s\n", programVersion, origin.c_str(),
               config.PublicURL.c_str());
  std::fflush(stderr);
  // Blocks for the server's whole life. The message below spells out the 10 seconds of
  // kDrainLimit, so the two change together.
  if (!server.serve(kDrainLimit)) {
    // Handlers may still hold the store: leave without tearing it down.
    std::fprintf(stderr, "torvane-server: requests still running after 10 s; exiting\n");
    std::fflush(stderr);
    // Unlike a return, _exit runs no destructors, neither those of the store nor that of the
    // thread above. It does not flush stdio either, hence the fflush before it.
    _exit(1);
  }
  // If serving ended without a stop signal, the thread still sits in sigwait and the join would
  // hang; SIGUSR1 makes it return.
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  // The order matters: first the server, whose handlers use everything else, then the notifier and
  // the retention, which were built on the store, and the store itself last.
  opened.value.reset();
  notifier.reset();
  retention.reset();
  store.value.reset();
  std::fprintf(stderr, "torvane-server: stopped\n");
  return 0;
}
