// SPDX-License-Identifier: Apache-2.0
// The HTTP layer: requests and replies as plain values, the routes, and the
// server that multiplexes connections (Boost.Beast on Asio, behind this
// header; the handlers never see its types).
//
// What the layer guarantees, whatever the handlers do: a body is read only
// on a route that takes one, up to its limit and after its admission check
// (anything else is refused unread, and the connection closed); no ranges,
// no content codings; a head must arrive whole within kHeadDeadline and a
// request with its body within kRequestDeadline; a waiting connection holds
// no thread; every reply, its own error replies too, goes out through
// reply::.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method;
  std::string Target;   // as sent
  std::string Path;     // percent-decoded
  HeaderList Query;     // decoded, in order ("+" is a space)
  HeaderList Headers;   // names in lower case
  std::string Peer;     // the client's address ("::ffff:" dropped)
  std::string Capture;  // what the route's "{}" or "{*}" matched
  std::string Route;    // the pattern of the route that matched; "" when none
  std::string Body;
  std::chrono::steady_clock::time_point Start;  // the head was read

  bool hasParam(std::string_view name) const;
  // The first value of a query parameter, "" when absent.
  std::string param(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int Status = 0;
  HeaderList Headers;
  std::string Body;
  bool Close = false;  // end the connection after this reply
  // Why a submission was refused, for the metrics, where the status alone
  // does not tell (two kinds of 403); static text.
  std::string_view Refusal;
};

using Handler = std::function<void(const HttpRequest&, HttpReply&)>;
// Sends a request's reply; callable from any thread, once (later calls do
// nothing).
using Reply = std::function<void(HttpReply)>;
// A handler that replies later through `reply`, so that a request waiting
// for something (a commit) holds no thread meanwhile.
using LaterHandler = std::function<void(const HttpRequest&, Reply reply)>;
// Sees a request's head before any of its body is read; false after filling
// the reply refuses it (the body is then never read).
using Admission = std::function<bool(const HttpRequest&, HttpReply&)>;
using Logger = std::function<void(const HttpRequest&, const HttpReply&)>;

// Routes by method and path. A pattern is a path, a path with one "{}" (one
// segment, no "/", between what comes before and after it), or a prefix
// ending in "{*}" (the rest, at least one byte).
class Router {
 public:
  void get(std::string pattern, Handler handler);
  // A DELETE, which like a GET takes no body.
  void del(std::string pattern, Handler handler);
  // The one kind of route that takes a body: admitted first, read up to
  // maxBody, then handled.
  void post(std::string pattern, size_t maxBody, Admission admit, Handler handler);
  // The same, replied to later.
  void post(std::string pattern, size_t maxBody, Admission admit, LaterHandler handler);
  // Called for each reply written, the layer's own refusals included.
  void setLogger(Logger logger) { logger_ = std::move(logger); }
  // Called before any route (after the head is read): false after filling
  // the reply refuses the request.
  void setGate(Admission gate) { gate_ = std::move(gate); }

  struct Route {
    std::string Method, Prefix;
    std::string Suffix;   // what follows a "{}"
    std::string Pattern;  // as registered, for the metrics' route label
    enum Kind { Exact, Segment, Rest } Match = Exact;
    Handler Handle;
    LaterHandler HandleLater;  // instead of Handle
    Admission Admit;  // set on the routes that take a body
    size_t MaxBody = 0;
  };
  // The route for a method and decoded path (HEAD finds GET's), with what
  // its pattern captured; null when none.
  const Route* find(const std::string& method, const std::string& path, std::string& capture) const;
  void log(const HttpRequest& req, const HttpReply& res) const {
    if (logger_) logger_(req, res);
  }
  bool admit(const HttpRequest& req, HttpReply& res) const { return !gate_ || gate_(req, res); }

 private:
  std::vector<Route> routes_;
  Logger logger_;
  Admission gate_;
};

// Splits a request target into its decoded path and query.
void parseTarget(std::string_view target, std::string& path, HeaderList& query);
// %XX decoded; with plusIsSpace (a query), "+" too.
std::string percentDecode(std::string_view text, bool plusIsSpace);

struct HttpdConfig {
  std::string Host;  // an address to listen on
  int Port = 0;      // 0: any free port
  int Threads = 4;
  std::string TlsCert, TlsKey;     // both or neither
  int ConnectionsPerAddress = 32;  // 0 = no limit
};

// How long a connection may take: waiting for the next request, sending a
// head once it has begun, sending a whole request with its body, going
// silent inside a body, reading a reply.
inline constexpr auto kIdleTimeout = std::chrono::seconds(5);
inline constexpr auto kHeadDeadline = std::chrono::seconds(10);
inline constexpr auto kRequestDeadline = std::chrono::seconds(60);
inline constexpr auto kBodySilence = std::chrono::seconds(10);
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
// The largest head (request line and header fields).
inline constexpr size_t kMaxHead = 16 << 10;

class Httpd {
 public:
  // Binds the listening socket (and loads the certificate); serve() then
  // accepts.
  static Result<std::unique_ptr<Httpd>> open(const HttpdConfig& config, const Router& router);
  ~Httpd();
  int port() const;
  // Serves on config.Threads threads until stop() and the drain that
  // follows; true when every request in flight finished within `drain`.
  bool serve(std::chrono::seconds drain);
  // From any thread: stop accepting, close idle connections, let requests
  // in flight finish.
  void stop();
  // Loads the certificate and key again, for connections from now on; the
  // old ones stay when the files cannot be used.
  Error reloadTls();

  struct Impl;

 private:
  explicit Httpd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
