// SPDX-License-Identifier: Apache-2.0
// A real torvane-server on loopback for the API tests: started as a child
// process on a free port, its standard error collected by a thread, stopped
// by signal. Also a raw HTTP exchange for requests a normal client will not
// send, and the back-ends the suite runs on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/spawn.hpp"

inline const std::string kServerBin = TORVANE_SERVER_BIN;

class ServerProcess {
 public:
  ServerProcess() = default;
  // Another program in the server's place (the harness's own tests).
  explicit ServerProcess(std::string program) : program_(std::move(program)) {}
  ServerProcess(const ServerProcess&) = delete;
  ~ServerProcess() { kill9(); }

  // Starts the server with --listen 127.0.0.1:0 plus args and waits for its
  // "listening on" line; false (with the stderr so far) when it exits first
  // or hangs.
  bool start(const std::vector<std::string>& args) {
    launch(args);
    return awaitListening();
  }

  // start() in two halves, for servers that must start at the same time.
  void launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = spawnWithPipes(argv);
    close(proc_.out);
    proc_.out = -1;
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(proc_.err, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // A server that neither listens nor exits in time is killed, so that
  // a hang fails here rather than at the suite's timeout.
  bool awaitListening(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill9();
        std::lock_guard lk(mu_);
        err_ += "\n[test harness: no \"listening on\" line in time; the server was killed]\n";
        return false;
      }
      {
        std::lock_guard lk(mu_);
        // http:// or, with a certificate, https://
        const size_t line = err_.find("listening on http");
        const size_t at = err_.find("://127.0.0.1:", line == std::string::npos ? err_.size() : line);
        if (at != std::string::npos) {
          port_ = std::atoi(err_.c_str() + at + 13);
          return true;
        }
      }
      int status;
      if (waitpid(proc_.pid, &status, WNOHANG) == proc_.pid) {
        status_ = status;
        proc_.pid = -1;
        reader_.join();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return proc_.pid; }
  std::string stderrText() {
    std::lock_guard lk(mu_);
    return err_;
  }

  // The standard error once it holds `text` (the request log line is
  // written after the reply has gone), or as it is after 30 s.
  std::string stderrWith(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(mu_);
        if (err_.find(text) != std::string::npos) return err_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stderrText();
  }

  void signal(int sig) {
    if (proc_.pid > 0) ::kill(proc_.pid, sig);
  }
  // Waits for the exit and returns the wait status (-1 when not running).
  int wait() {
    if (proc_.pid > 0) {
      while (waitpid(proc_.pid, &status_, 0) < 0 && errno == EINTR) {
      }
      proc_.pid = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (proc_.err >= 0) close(proc_.err), proc_.err = -1;
    return status_;
  }
  void kill9() {
    signal(SIGKILL);
    wait();
  }

 private:
  std::string program_ = kServerBin;
  Spawned proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
  int port_ = 0;
  int status_ = -1;
};

struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after the reply
};

// Percent-encodes everything but RFC 3986's unreserved characters, for a
// path segment or a query value.
inline std::string urlEncode(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

inline int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one reply (head plus Content-Length bytes) from fd, then whether the
// server closes within a second.
inline RawReply readReply(int fd, int timeoutMs = 30000) {
  RawReply r;
  std::string buf;
  auto fill = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    return static_cast<int>(n);
  };
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
    if (fill(timeoutMs) <= 0) return r;
  std::string head = buf.substr(0, headEnd);
  r.status = std::atoi(head.c_str() + 9);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[k] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  const size_t length = static_cast<size_t>(std::atoll(r.headers["content-length"].c_str()));
  buf.erase(0, headEnd + 4);
  while (buf.size() < length)
    if (fill(timeoutMs) <= 0) break;
  r.body = buf.substr(0, length);
  r.closed = fill(1000) == 0;
  return r;
}

// One request over a fresh connection: the bytes as given, then the reply.
inline RawReply rawExchange(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  sendAll(fd, request);
  RawReply r = readReply(fd);
  close(fd);
  return r;
}

inline std::string httpRequest(const std::string& method, const std::string& target, const std::string& body = "",
                               const std::string& contentType = "application/json") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") {
    if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return req + "\r\n" + body;
}
