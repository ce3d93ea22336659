// SPDX-License-Identifier: Apache-2.0
// A TLS server for tests: "openssl s_server" with a fresh self-signed
// certificate on a free loopback port.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/http_server.hpp"

// Whether a socket listens on this local TCP port (state 0A in
// /proc/net/tcp or tcp6: openssl may listen on both stacks at once).
inline bool listensOn(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
    }
  }
  return false;
}

// "openssl s_server" on a free loopback port with a fresh self-signed
// certificate for 127.0.0.1. Whatever is written to its standard input goes
// to the first client once the handshake is done: a canned reply.
class TlsServer {
 public:
  explicit TlsServer(const std::string& reply = "") {
    char dirTemplate[] = "/tmp/torvane-tls-XXXXXX";
    if (!mkdtemp(dirTemplate)) return;
    dir_ = dirTemplate;
    const std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + cert() + " >/dev/null 2>&1";
    if (system(gen.c_str()) != 0) return;
    {
      HttpServer probe([](const HttpRequest&, int) { return std::string(); });
      port_ = probe.port();
    }
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", std::to_string(port_).c_str(), "-cert",
             cert().c_str(), "-key", (dir_ + "/key.pem").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    (void)!write(in[1], reply.data(), reply.size());
    stdin_ = in[1];
    // Watched in /proc/net/tcp, not by connecting: a connection would take the reply.
    for (int i = 0; i < 400 && !listening_; ++i) {
      listening_ = listensOn(port_);
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool listening() const { return listening_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string cert() const { return dir_ + "/cert.pem"; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool listening_ = false;
};
