// SPDX-License-Identifier: Apache-2.0
// One delivery attempt with Boost.Beast: every step is asynchronous on an
// io_context of the attempt's own, which runs for at most the attempt's
// time, so a receiver that accepts and never answers costs that long and no
// more.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>
// (kept before the Boost headers)
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <memory>
#include <optional>

#include "version.hpp"
#include "webhook.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The head of a reply: a receiver has nothing more to say to us.
constexpr size_t kReplyHead = 8192;

// One request and the head of its reply over a stream that is already connected and, for HTTPS,
// past its handshake. The stream type is a parameter so that plain and TLS deliveries share this
// code. Afterwards either status or error is set; if time ran out first, neither is.
template <class Stream>
class Exchange {
 public:
  // The stream and socket are kept by reference and must outlive the exchange. replyBytes caps
  // what the buffer can hold, besides the parser's own limit on the head.
  Exchange(Stream& stream, tcp::socket& socket, const WebhookUrl& url, const std::string& body,
           const std::vector<std::pair<std::string, std::string>>& headers, size_t replyBytes)
      : stream_(stream), socket_(socket), buffer_(replyBytes) {
    req_.method(http::verb::post);
    req_.target(url.Target);
    req_.version(11);
    // A default port is left out of the Host header and an IPv6 address gets its brackets back:
    // host ::1 with port 8443 gives "[::1]:8443", host node-3 with port 443 over TLS gives
    // "node-3".
    const bool defaultPort = url.Port == (url.Tls ? "443" : "80");
    req_.set(http::field::host, url.Host.find(':') != std::string::npos
                                    ? "[" + url.Host + "]" + (defaultPort ? "" : ":" + url.Port)
                                    : url.Host + (defaultPort ? "" : ":" + url.Port));
    req_.set(http::field::user_agent, std::string("torvane-server/") + programVersion);
    req_.set(http::field::content_type, "application/json");
    req_.set(http::field::connection, "close");
    // set replaces a field of the same name, so a header passed in wins over those above.
    for (const auto& [k, v] : headers) req_.set(k, v);
    req_.body() = body;
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    req_.prepare_payload();
    parser_.header_limit(kReplyHead);
  }

  // Writes the request and reads the reply's head.
  void run() {
    // The request, buffer and parser are members because the asynchronous calls go on using them
    // after run has returned.
    http::async_write(stream_, req_, [this](beast::error_code ec, size_t) {
      if (ec) return fail(ec, "send");
      http::async_read_header(stream_, buffer_, parser_, [this](beast::error_code ec, size_t) {
        if (ec) return fail(ec, "read the reply");
        // Any status counts as a reply, a 500 as much as a 200; judging it is left to the caller.
        status = static_cast<int>(parser_.get().result_int());
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }
  void fail(beast::error_code ec, const char* what) { error = std::string(what) + ": " + ec.message(); }

  std::optional<int> status;
  std::string error;

 private:
  Stream& stream_;
  tcp::socket& socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response_parser<http::empty_body> parser_;
};

}  // namespace

Result<WebhookUrl> parseWebhookUrl(const std::string& url) {
  Result<WebhookUrl> r;
  std::string rest;
  if (url.starts_with("https://")) {
    r.value.Tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    r.err = Error("not an http:// or https:// URL");
    return r;
  }
  const size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (const size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target.insert(0, "/");
  // Without this test "user:pw@h" would be split at its colon into host "user" and port "pw@h".
  if (authority.find('@') != std::string::npos) {
    r.err = Error("a user name or password in the URL is not supported");
    return r;
  }
  std::string port = r.value.Tls ? "443" : "80";
  std::string host = authority;
  // "[::1]:8443" gives host "::1" and port "8443". The brackets are dropped because the resolver
  // and the certificate check take the bare address.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      r.err = Error("unclosed [ in the host");
      return r;
    }
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        r.err = Error("unexpected text after the host");
        return r;
      }
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    r.err = Error("no host");
    return r;
  }
  // The digit and length tests come first, so stoi gets at most 99999 and cannot throw.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) == 0 || std::stoi(port) > 65535) {
    r.err = Error("bad port");
    return r;
  }
  // A space or line break in the target would break up the request line. The port needs no test,
  // being digits by now.
  for (unsigned char c : target + host)
    if (c <= 0x20 || c == 0x7f) {
      r.err = Error("spaces or control characters in the URL");
      return r;
    }
  r.value.Host = host;
  r.value.Port = port;
  r.value.Target = target;
  return r;
}

Result<int> postWebhook(const WebhookUrl& url, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers, const DeliveryLimits& limits) {
  Result<int> r;
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  std::string error = "no reply within " + std::to_string(limits.Attempt.count()) + " ms";
  std::optional<int> status;

  std::optional<ssl::context> tls;
  // Asio does not verify the peer unless told to. This checks the certificate's chain; that it
  // belongs to this host is set on the connection below.
  if (url.Tls) {
    tls.emplace(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
  }
  // Both kinds of stream are made; only one is used.
  beast::tcp_stream plain(ioc);
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  if (tls) {
    secure.emplace(ioc, *tls);
    SSL* s = secure->native_handle();
    // The name or address the certificate must carry; a name also goes in
    // SNI, which takes no addresses.
    boost::system::error_code notIp;
    asio::ip::make_address(url.Host, notIp);
    if (notIp) {
      SSL_set_tlsext_host_name(s, url.Host.c_str());
      SSL_set1_host(s, url.Host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.Host.c_str());
    }
  }
  // Connecting and closing happen on the TCP layer, so one reference serves both kinds of stream.
  beast::tcp_stream& tcpStream = secure ? beast::get_lowest_layer(*secure) : plain;
  // Filled in only once the stream is ready. Declared after the streams they refer to, so they are
  // destroyed before them.
  std::optional<Exchange<beast::tcp_stream>> plainExchange;
  std::optional<Exchange<beast::ssl_stream<beast::tcp_stream>>> secureExchange;

  resolver.async_resolve(url.Host, url.Port, [&](beast::error_code ec, tcp::resolver::results_type found) {
    if (ec) {
      error = "resolve " + url.Host + ": " + ec.message();
      return;
    }
    // Tries the resolved addresses in turn until one accepts. The time limit covers them all
    // together.
    tcpStream.async_connect(found, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) {
        error = "connect: " + ec.message();
        return;
      }
      if (!secure) {
        plainExchange.emplace(plain, tcpStream.socket(), url, body, headers, limits.ReplyBytes);
        plainExchange->run();
        return;
      }
      secure->async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) {
          error = "TLS handshake: " + ec.message();
          return;
        }
        secureExchange.emplace(*secure, tcpStream.socket(), url, body, headers, limits.ReplyBytes);
        secureExchange->run();
      });
    });
  });
  // Returns as soon as no step is left to wait for, or when the attempt's time is up.
  ioc.run_for(limits.Attempt);
  // Copied before the cancelling below, so what a cancelled handler writes into the exchange does
  // not reach the result.
  if (plainExchange) {
    status = plainExchange->status;
    if (!plainExchange->error.empty()) error = plainExchange->error;
  }
  if (secureExchange) {
    status = secureExchange->status;
    if (!secureExchange->error.empty()) error = secureExchange->error;
  }
  // What is still waiting is cancelled before the objects it uses go.
  resolver.cancel();
  beast::error_code ignored;
  tcpStream.socket().close(ignored);
  // A context that ran out of work stays stopped, and poll would then do nothing. After the
  // restart it runs the cancelled handlers while the locals they refer to still exist.
  ioc.restart();
  ioc.poll();
  if (status)
    r.value = *status;
  else
    r.err = Error(error);
  return r;
}
