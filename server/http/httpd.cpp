// SPDX-License-Identifier: Apache-2.0
// The server behind httpd.hpp: Boost.Beast on Asio. Every connection is a
// chain of asynchronous steps on its own strand, so a client that sends
// slowly holds a socket and a buffer, never a thread; handlers run on the
// --threads I/O threads. Replies are built only by reply::.
#include "httpd.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "netaddr.hpp"
#include "reply.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a refused or finished connection is drained before it is
// closed, so that the client reads the reply rather than a reset.
constexpr auto kLinger = std::chrono::seconds(2);

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // At stop: closes the connection unless a request on it is being served.
  virtual void closeUnlessServing() = 0;
};

}  // namespace

struct Httpd::Impl {
  HttpdConfig Config;
  const Router& Routes;
  size_t MaxConnections = 1000;

  // Declared before the I/O context: sessions that die with it still count
  // themselves out here.
  std::mutex Mu;
  std::condition_variable Cv;
  std::unordered_map<std::string, int> PerAddress;
  std::list<std::weak_ptr<SessionBase>> Sessions;
  size_t Live = 0;
  bool StopRequested = false;
  std::atomic<bool> Stopping{false};
  std::shared_ptr<ssl::context> Tls;

  net::io_context Io;
  tcp::acceptor Acceptor{Io};
  net::steady_timer AcceptRetry{Io};

  Impl(const HttpdConfig& c, const Router& r) : Config(c), Routes(r) {}

  std::shared_ptr<ssl::context> tls() {
    std::lock_guard lk(Mu);
    return Tls;
  }
  void accept();
  void admitConnection(tcp::socket socket);
  // Counts a connection out; the session's destructor calls it.
  void release(const std::string& key, std::list<std::weak_ptr<SessionBase>>::iterator at) {
    std::lock_guard lk(Mu);
    if (--PerAddress[key] <= 0) PerAddress.erase(key);
    Sessions.erase(at);
    --Live;
    Cv.notify_all();
  }
};

namespace {

Result<std::shared_ptr<ssl::context>> loadTls(const std::string& cert, const std::string& key) {
  Result<std::shared_ptr<ssl::context>> r;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert, ec);
  if (!ec) ctx->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    r.err = Error("cannot use --tls-cert " + cert + " with --tls-key " + key + ": " + ec.message());
    return r;
  }
  r.value = std::move(ctx);
  return r;
}

std::string tooLarge(size_t max) { return "body larger than " + std::to_string(max) + " bytes"; }

template <class Stream>
class Session : public SessionBase {
 public:
  Session(Httpd::Impl& server, Stream stream, std::string peer, std::string key)
      : server_(server),
        stream_(std::move(stream)),
        timer_(beast::get_lowest_layer(stream_).get_executor()),
        peer_(std::move(peer)),
        key_(std::move(key)) {}
  ~Session() override { server_.release(key_, at_); }

  void start(std::list<std::weak_ptr<SessionBase>>::iterator at) {
    at_ = at;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      waitRequest();
    } else {
      lowest().expires_after(kHeadDeadline);
      stream_.async_handshake(ssl::stream_base::server, [self = self()](beast::error_code ec) {
        if (ec) return self->finish();
        self->waitRequest();
      });
    }
  }

  // A connection still sending its head has asked for nothing yet: waiting
  // for it would let one slow client run the drain out of time.
  void closeUnlessServing() override {
    net::post(lowest().get_executor(), [self = self()] {
      beast::error_code ec;
      if (self->idle_ || self->readingHead_) self->lowest().socket().close(ec);
    });
  }

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Between requests: the first byte of the next one within kIdleTimeout.
  void waitRequest() {
    idle_ = true;
    if (server_.Stopping) return linger();
    if (buffer_.size() > 0) return beginRequest();
    lowest().expires_after(kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = self()](beast::error_code ec, size_t n) {
      if (ec || n == 0) return self->finish();
      self->buffer_.commit(n);
      self->beginRequest();
    });
  }

  void beginRequest() {
    idle_ = false;
    readingHead_ = true;
    start_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
    // No limit while the head is read, so that a large declared length is
    // refused with a reply, by the route, not as a malformed head.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    req_ = HttpRequest{};
    req_.Peer = peer_;
    lowest().expires_at(start_ + kHeadDeadline);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    readingHead_ = false;
    req_.Start = Clock::now();
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted)
      return finish();
    // A head that took too long gets no reply: the stream closed the socket.
    if (ec == beast::error::timeout) return finish();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431, "");
    if (ec) return refuse(400, std::string("bad request: ") + ec.message());
    const auto& head = parser_->get();
    req_.Method = std::string(head.method_string());
    req_.Target = std::string(head.target());
    parseTarget(req_.Target, req_.Path, req_.Query);
    for (const auto& f : head) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req_.Headers.emplace_back(std::move(name), std::string(f.value()));
    }
    const auto length = parser_->content_length();
    hasBody_ = parser_->chunked() || (length && *length > 0);

    HttpReply refusal;
    if (!server_.Routes.admit(req_, refusal)) return send(refusal, hasBody_);
    route_ = server_.Routes.find(req_.Method, req_.Path, req_.Capture);
    if (!route_) return refuse(404, "", hasBody_);
    req_.Route = route_->Pattern;
    if (!route_->Admit) {
      if (hasBody_) return refuse(413, "this request takes no body");
      return handle();
    }
    if (!route_->Admit(req_, refusal)) return send(refusal, hasBody_);
    const std::string coding = req_.header("content-encoding");
    if (hasBody_ && !coding.empty() && coding != "identity")
      return refuse(415, "Content-Encoding " + coding + " is not accepted; send the body as it is");
    if (length && *length > route_->MaxBody) return refuse(413, tooLarge(route_->MaxBody));
    parser_->body_limit(route_->MaxBody);
    if (hasBody_ && beast::iequals(req_.header("expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(kWriteTimeout);
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = self()](beast::error_code ec, size_t) {
                                if (ec) return self->finish();
                                self->readBody();
                              });
    }
    readBody();
  }

  // Read in steps, so that both a silence and the whole request's deadline
  // end it. The timer cancels the read rather than closing the socket (as
  // the stream's own expiry would), so that the client still gets a reply.
  void readBody() {
    if (parser_->is_done()) return handle();
    lowest().expires_never();
    timedOut_ = false;
    timer_.expires_at(std::min(start_ + kRequestDeadline, Clock::now() + kBodySilence));
    timer_.async_wait([self = self()](beast::error_code ec) {
      if (ec) return;
      self->timedOut_ = true;
      beast::error_code ignored;
      self->lowest().socket().cancel(ignored);
    });
    http::async_read_some(stream_, buffer_, *parser_, [self = self()](beast::error_code ec, size_t) {
      self->timer_.cancel();
      if (self->timedOut_) return self->refuse(400, "body incomplete");
      if (ec == http::error::body_limit) return self->refuse(413, tooLarge(self->route_->MaxBody));
      if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == net::error::eof)
        return self->finish();
      if (ec) return self->refuse(400, std::string("bad request: ") + ec.message());
      self->readBody();
    });
  }

  void handle() {
    req_.Body = std::move(parser_->get().body());
    if (route_->HandleLater) return handleLater();
    HttpReply res;
    try {
      route_->Handle(req_, res);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "torvane-server: %s %s: %s\n", req_.Method.c_str(), req_.Path.c_str(), e.what());
      res = HttpReply{};
      reply::error(res, 500, "internal error");
    }
    send(res, false);
  }

  // The reply comes from whichever thread completes the work (the store's
  // writer, after its commit) and is sent from this connection's strand;
  // meanwhile the connection is serving, as far as the drain is concerned.
  void handleLater() {
    auto replied = std::make_shared<std::atomic<bool>>(false);
    // Counted as work while the reply is awaited: in a drain, with nothing
    // else to wait for, the I/O threads would otherwise stop before it.
    auto strand = net::prefer(lowest().get_executor(), net::execution::outstanding_work.tracked);
    Reply later = [self = self(), replied, strand](HttpReply res) {
      if (replied->exchange(true)) return;
      net::post(strand, [self, res = std::move(res)]() mutable { self->send(res, false); });
    };
    try {
      route_->HandleLater(req_, later);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "torvane-server: %s %s: %s\n", req_.Method.c_str(), req_.Path.c_str(), e.what());
      HttpReply res;
      reply::error(res, 500, "internal error");
      later(std::move(res));
    }
  }

  // A reply of the layer's own: the status's reason, or `message`.
  void refuse(int status, const std::string& message, bool close = true) {
    HttpReply res;
    reply::error(res, status, message.empty() ? reply::reasonPhrase(status) : message);
    send(res, close);
  }

  void send(HttpReply& r, bool close) {
    server_.Routes.log(req_, r);
    const bool headDone = parser_ && parser_->is_header_done();
    const unsigned version = headDone ? parser_->get().version() : 11;
    const bool keep = !close && !r.Close && !server_.Stopping && headDone && parser_->get().keep_alive();
    HeaderList fields = std::move(r.Headers);
    fields.emplace_back("Content-Length", std::to_string(r.Body.size()));
    if (!keep && version >= 11) fields.emplace_back("Connection", "close");
    if (keep && version < 11) fields.emplace_back("Connection", "keep-alive");
    if (keep) fields.emplace_back("Keep-Alive", "timeout=" + std::to_string(kIdleTimeout.count()));
    // Served over TLS: browsers are to keep to HTTPS for this host.
    if (!server_.Config.TlsCert.empty()) fields.emplace_back("Strict-Transport-Security", "max-age=31536000");
    // In name order, as they always were.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                          [](char x, char y) { return std::tolower(x) < std::tolower(y); });
    });
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(r.Status));
    for (auto& [k, v] : fields) res_.insert(k, v);
    if (req_.Method != "HEAD") res_.body() = std::move(r.Body);
    idle_ = false;
    lowest().expires_after(kWriteTimeout);
    http::async_write(stream_, res_, [self = self(), keep](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      if (keep) return self->waitRequest();
      self->linger();
    });
  }

  // Ends the sending side, then drops what the client still sends for a
  // moment, so that closing does not reset the connection under the reply.
  void linger() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return finish();
    lowest().expires_after(kLinger);
    drain();
  }
  void drain() {
    lowest().async_read_some(net::buffer(scratch_), [self = self()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      self->drain();
    });
  }

  void finish() {
    beast::error_code ec;
    lowest().socket().close(ec);
  }

  Httpd::Impl& server_;
  Stream stream_;
  net::steady_timer timer_;
  std::string peer_, key_;
  std::list<std::weak_ptr<SessionBase>>::iterator at_;
  beast::flat_buffer buffer_{4 * kMaxHead};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  HttpRequest req_;
  const Router::Route* route_ = nullptr;
  Clock::time_point start_;
  bool idle_ = true, readingHead_ = false, hasBody_ = false, timedOut_ = false;
  char scratch_[16384];
};

}  // namespace

void Httpd::Impl::accept() {
  Acceptor.async_accept(net::make_strand(Io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !Acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      AcceptRetry.expires_after(std::chrono::milliseconds(100));
      AcceptRetry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    admitConnection(std::move(socket));
    accept();
  });
}

void Httpd::Impl::admitConnection(tcp::socket socket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  auto addr = remote.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  const std::string peer = addr.to_string();
  const std::string key = connectionKey(peer);
  std::shared_ptr<ssl::context> tls;
  std::list<std::weak_ptr<SessionBase>>::iterator at;
  {
    std::lock_guard lk(Mu);
    if (Stopping || Live >= MaxConnections) return;
    int& n = PerAddress[key];
    if (Config.ConnectionsPerAddress > 0 && n >= Config.ConnectionsPerAddress) return;
    ++n;
    ++Live;
    tls = Tls;
    at = Sessions.emplace(Sessions.end());
  }
  std::shared_ptr<SessionBase> s;
  if (tls) {
    auto t = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), peer, key);
    {
      std::lock_guard lk(Mu);
      *at = t;
    }
    t->start(at);
  } else {
    auto t = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), peer, key);
    {
      std::lock_guard lk(Mu);
      *at = t;
    }
    t->start(at);
  }
}

Httpd::Httpd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Httpd::~Httpd() = default;

Result<std::unique_ptr<Httpd>> Httpd::open(const HttpdConfig& config, const Router& router) {
  Result<std::unique_ptr<Httpd>> r;
  auto impl = std::make_unique<Impl>(config, router);
  if (!config.TlsCert.empty()) {
    auto tls = loadTls(config.TlsCert, config.TlsKey);
    if (tls.err) {
      r.err = tls.err;
      return r;
    }
    impl->Tls = std::move(tls.value);
  }
  // Each connection is a descriptor: use all the process may have, keeping
  // some for the database and the log.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t reserve = 64 + 2 * static_cast<rlim_t>(config.Threads);
    impl->MaxConnections = lim.rlim_cur > reserve + 16 ? static_cast<size_t>(lim.rlim_cur - reserve) : 16;
    impl->MaxConnections = std::min<size_t>(impl->MaxConnections, 100000);
  }
  beast::error_code ec;
  const auto address = net::ip::make_address(config.Host, ec);
  if (ec) {
    r.err = Error("cannot listen on " + config.Host + ": not an IP address");
    return r;
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(config.Port));
  auto& a = impl->Acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    r.err = Error("cannot listen on " + config.Host + ":" + std::to_string(config.Port) + ": " + ec.message());
    return r;
  }
  r.value = std::unique_ptr<Httpd>(new Httpd(std::move(impl)));
  return r;
}

int Httpd::port() const {
  beast::error_code ec;
  return impl_->Acceptor.local_endpoint(ec).port();
}

bool Httpd::serve(std::chrono::seconds drain) {
  Impl& s = *impl_;
  s.accept();
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, s.Config.Threads); ++i) {
    threads.emplace_back([&s] {
      while (true) {
        try {
          s.Io.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "torvane-server: connection: %s\n", e.what());
        }
      }
    });
  }
  bool drained;
  {
    std::unique_lock lk(s.Mu);
    s.Cv.wait(lk, [&] { return s.StopRequested; });
    drained = s.Cv.wait_for(lk, drain, [&] { return s.Live == 0; });
  }
  s.Io.stop();
  // A thread still inside a handler is left to the process's exit.
  for (auto& t : threads) drained ? t.join() : t.detach();
  return drained;
}

void Httpd::stop() {
  Impl& s = *impl_;
  s.Stopping = true;
  net::post(s.Io, [&s] {
    beast::error_code ec;
    s.Acceptor.close(ec);
    s.AcceptRetry.cancel();
  });
  // Collected under the lock, closed outside it: a session's last owner
  // takes the lock again to count itself out.
  std::vector<std::shared_ptr<SessionBase>> open;
  {
    std::lock_guard lk(s.Mu);
    for (auto& w : s.Sessions)
      if (auto p = w.lock()) open.push_back(std::move(p));
  }
  for (auto& p : open) p->closeUnlessServing();
  open.clear();
  std::lock_guard lk(s.Mu);
  s.StopRequested = true;
  s.Cv.notify_all();
}

Error Httpd::reloadTls() {
  Impl& s = *impl_;
  if (s.Config.TlsCert.empty()) return {};
  auto tls = loadTls(s.Config.TlsCert, s.Config.TlsKey);
  if (tls.err) return tls.err;
  std::lock_guard lk(s.Mu);
  s.Tls = std::move(tls.value);
  return {};
}
