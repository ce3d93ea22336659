// SPDX-License-Identifier: Apache-2.0
// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request and
// answers each with the raw reply the test's handler returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Accepts one connection at a time on a background thread, reads one request from it, passes that
// to the handler and closes the connection after the reply. A request is stored before its handler
// runs, so a test can inspect it while a slow reply is pending. The counters are atomic and the
// request list has a mutex, because the test thread reads them while the server thread writes.
struct HttpRequest {
  std::string method, target, version;
  // Kept in arrival order with duplicates; names keep the client's spelling.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case and returns the first match. A missing header and an empty one both give "".
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size(); ++i)
        same =
            same && std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return "";
  }
};

class HttpServer {
 public:
  using Handler = std::function<std::string(const HttpRequest&, int index)>;

  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Listening
  // starts before the constructor returns, so a client may connect at once.
  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined before the socket closes, as it still polls it. A handler that is
  // running is waited for.
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int connections() const { return connections_; }
  // Reply bytes the clients accepted (the kernel's socket buffers included).
  long long bytesSent() const { return bytesSent_; }
  std::vector<HttpRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  // Each extra header must end in "\r\n", because the blank line follows directly.
  static std::string reply(const std::string& statusLine, const std::string& body,
                           const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request goes unnoticed.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      handle(c);
      close(c);
    }
  }

  // Appends one chunk of at most 4096 bytes. False means end of stream, an error or a stop.
  bool readMore(int c, std::string& buf) {
    char tmp[4096];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int n = poll(&p, 1, 50);
      if (n == 0) continue;
      if (n < 0) return false;
      ssize_t got = read(c, tmp, sizeof tmp);
      if (got <= 0) return false;
      buf.append(tmp, static_cast<size_t>(got));
      return true;
    }
    return false;
  }

  void handle(int c) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(c, buf)) return;
    HttpRequest req;
    std::string head = buf.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    req.version = first.substr(s2 + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    // Without a Content-Length the empty string converts to 0 and the body stays empty.
    size_t want = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    std::string body = buf.substr(end + 4);
    while (body.size() < want)
      if (!readMore(c, body)) break;
    req.body = body.substr(0, want);
    int index;
    {
      // The lock is released before the handler is called, so a handler may call requests()
      // itself.
      std::lock_guard<std::mutex> l(mu_);
      index = static_cast<int>(requests_.size());
      requests_.push_back(req);
    }
    std::string out = handler_(req, index);
    size_t off = 0;
    // send may take only part of the reply, so the loop continues from the offset.
    while (off < out.size()) {
      // A client that stops reading must not end the test with SIGPIPE.
      ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
      bytesSent_ += n;
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<long long> bytesSent_{0};
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};
