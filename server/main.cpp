// torvane-server: flags -> open storage -> serve -> drain on SIGTERM.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "api.hpp"
#include "pages_http.hpp"
#include "storage.hpp"
#include "version.hpp"

namespace {

struct Options {
  std::string Listen = "127.0.0.1:8080";
  std::string Database = "torvane-results.db";
  std::string PublicURL;
  std::string TlsCert, TlsKey;
  int Threads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  std::string SubmitFrom;
  int RateLimit = 60;
  size_t MaxBody = 1 << 20;
};

// "127.0.0.1:8080", "[::1]:8080" -> host and port; false when malformed.
bool splitListen(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return port <= 65535 && !host.empty();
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
  cert->needs(key);
  key->needs(cert);
  app.add_option("--threads", o.Threads, "worker threads and database connections")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_option("--submit-from", o.SubmitFrom, "CIDR[,CIDR...] allowed to submit (default: any)");
  app.add_option("--rate-limit", o.RateLimit, "submissions per minute per client address; 0 = off")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--max-body", o.MaxBody, "largest submission in bytes")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  std::string host;
  int port = 0;
  if (!splitListen(o.Listen, host, port)) {
    std::fprintf(stderr, "torvane-server: --listen %s: expected ADDR:PORT\n", o.Listen.c_str());
    return 2;
  }
  ApiConfig config;
  config.MaxBody = o.MaxBody;
  config.RateLimit = o.RateLimit;
  if (!o.SubmitFrom.empty()) {
    auto cidrs = parseCidrList(o.SubmitFrom);
    if (cidrs.err) {
      std::fprintf(stderr, "torvane-server: --submit-from: %s\n", cidrs.err.message().c_str());
      return 2;
    }
    config.SubmitFrom = std::move(cidrs.value);
  }

  // SIGINT and SIGTERM are taken by one thread with sigwait; every thread
  // started from here on inherits the mask. A peer that goes away must not
  // kill the process through SIGPIPE.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto store = openStore(o.Database, o.Threads);
  if (store.err) {
    std::fprintf(stderr, "torvane-server: database %s: %s\n", redactLocation(o.Database).c_str(),
                 store.err.message().c_str());
    return 1;
  }

  std::unique_ptr<httplib::Server> server;
  if (!o.TlsCert.empty()) {
    server = std::make_unique<httplib::SSLServer>(o.TlsCert.c_str(), o.TlsKey.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fprintf(stderr, "torvane-server: cannot use --tls-cert %s with --tls-key %s\n", o.TlsCert.c_str(),
                 o.TlsKey.c_str());
    return 1;
  }
  const int threads = o.Threads;
  server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // A connection that sends nothing is closed: idle between requests after
  // 5 s, stalled inside a request after 10 s.
  server->set_keep_alive_timeout(5);
  // A reply goes out as headers then body in two writes; with Nagle on, the
  // body waits for the client's delayed ACK of the headers (40 ms on Linux).
  server->set_tcp_nodelay(true);
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);

  if (port == 0) {
    port = server->bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!server->bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "torvane-server: cannot listen on %s\n", o.Listen.c_str());
    return 1;
  }
  const bool v6 = host.find(':') != std::string::npos;
  const std::string origin = std::string(o.TlsCert.empty() ? "http://" : "https://") + (v6 ? "[" + host + "]" : host) +
                             ":" + std::to_string(port);
  config.PublicURL = o.PublicURL.empty() ? origin : o.PublicURL;
  while (!config.PublicURL.empty() && config.PublicURL.back() == '/') config.PublicURL.pop_back();
  installApi(*server, *store.value, config);
  installPages(*server, *store.value);

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    {
      std::lock_guard lk(mu);
      if (finished) return;
    }
    std::fprintf(stderr, "torvane-server: %s: finishing the requests in flight\n",
                 sig == SIGINT ? "SIGINT" : "SIGTERM");
    server->stop();
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, kDrainLimit, [&] { return finished; })) {
      std::fprintf(stderr, "torvane-server: requests still running after 10 s; exiting\n");
      _exit(0);
    }
  });

  std::fprintf(stderr, "torvane-server %s: listening on %s, public URL %s\n", programVersion, origin.c_str(),
               config.PublicURL.c_str());
  std::fflush(stderr);
  const bool ok = server->listen_after_bind();
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  if (signals.joinable()) {
    // Wake the signal thread when listening ended on its own (it waits in sigwait).
    if (ok) {
      signals.join();
    } else {
      pthread_kill(signals.native_handle(), SIGTERM);
      signals.join();
    }
  }
  server.reset();
  store.value.reset();
  std::fprintf(stderr, "torvane-server: stopped\n");
  return ok ? 0 : 1;
}
