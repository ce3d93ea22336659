// SPDX-License-Identifier: Apache-2.0
// Headless Chromium for the page tests: one-shot runs (--dump-dom) that give
// the DOM and the console log, and a session driven over the DevTools
// protocol for what only a rendered page shows (its boxes, full-page
// screenshots at a given width).
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.hpp"

class Chromium {
 public:
  static constexpr const char* kBin = "/usr/bin/chromium";
  explicit Chromium(const std::filesystem::path& profile) : profile_(profile) {}

  static std::vector<std::string> flags(const std::filesystem::path& profile) {
    return {kBin,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--hide-scrollbars",
            "--enable-logging=stderr",
            "--v=0",
            "--user-data-dir=" + profile.string()};
  }

  Finished run(const std::vector<std::string>& extra, const std::string& url) {
    std::filesystem::remove_all(profile_);
    std::vector<std::string> argv = flags(profile_);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Spawned p = spawnWithPipes(argv);
    return finish(p);
  }

 private:
  std::filesystem::path profile_;
};

// The console lines of a Chromium log.
inline std::string consoleLines(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    const size_t end = std::min(log.find('\n', pos), log.size());
    const std::string line = log.substr(pos, end - pos);
    if (line.find(":CONSOLE") != std::string::npos) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// One browser with one page, driven over --remote-debugging-pipe: the
// browser reads commands on its descriptor 3 and writes replies and events
// on 4, each a JSON text ended by a NUL byte. Every wait has a deadline, so
// a browser that hangs fails the test instead of stalling it.
class DevTools {
 public:
  using json = nlohmann::json;

  explicit DevTools(const std::filesystem::path& profile) : profile_(profile) {
    signal(SIGPIPE, SIG_IGN);  // a browser that died is an error value, not a signal
    std::filesystem::remove_all(profile_);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    std::vector<std::string> argv = Chromium::flags(profile_);
    argv.push_back("--remote-debugging-pipe");
    argv.push_back("about:blank");
    SpawnSetup setup;
    setup.passed = {in[0], out[1]};
    proc_ = spawnWithPipes(argv, {}, setup);
    close(in[0]);
    close(out[1]);
    toBrowser_ = in[1];
    fromBrowser_ = out[0];
    drain_ = std::thread([this] {
      pollfd fds[2] = {{proc_.out, POLLIN, 0}, {proc_.err, POLLIN, 0}};
      char buf[4096];
      int open = 2;
      while (open > 0 && poll(fds, 2, -1) > 0) {
        for (auto& f : fds) {
          if (f.fd < 0 || !f.revents) continue;
          const ssize_t n = read(f.fd, buf, sizeof buf);
          if (n <= 0) {
            f.fd = -1;
            --open;
            continue;
          }
          std::lock_guard lk(logMu_);
          log_.append(buf, static_cast<size_t>(n));
        }
      }
    });
    const json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!target.contains("targetId")) return;
    const json attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    if (!attached.contains("sessionId")) return;
    session_ = attached["sessionId"];
    call("Page.enable");
  }

  ~DevTools() {
    if (toBrowser_ >= 0) {
      send("Browser.close", json::object(), false);
      close(toBrowser_);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status;
    while (proc_.pid > 0 && waitpid(proc_.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(proc_.pid, SIGKILL);
        waitpid(proc_.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (drain_.joinable()) drain_.join();
    for (int fd : {fromBrowser_, proc_.out, proc_.err})
      if (fd >= 0) close(fd);
    std::filesystem::remove_all(profile_);
  }

  // "" while the session works; else what went wrong, with the browser's log.
  std::string error() {
    if (error_.empty() && session_.empty()) error_ = "no page session";
    if (error_.empty()) return "";
    std::lock_guard lk(logMu_);
    return error_ + "\n" + log_;
  }

  // One command (on the page unless onPage is false); its result, or an
  // empty object once error() says why.
  json call(const std::string& method, const json& params = json::object(), bool onPage = true) {
    if (!error_.empty()) return json::object();
    const int id = send(method, params, onPage);
    while (error_.empty()) {
      json m = next();
      if (m.is_null()) break;
      if (m.value("id", -1) == id) {
        if (m.contains("error")) error_ = method + ": " + m["error"].dump();
        return m.value("result", json::object());
      }
      events_.push_back(std::move(m));
    }
    return json::object();
  }

  // Loads url with a viewport of width x height (a phone's when mobile) and
  // waits for its load event.
  bool load(const std::string& url, int width, int height, bool mobile) {
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}});
    events_.clear();
    const json nav = call("Page.navigate", {{"url", url}});
    if (nav.contains("errorText")) error_ = "navigation to " + url + ": " + nav["errorText"].dump();
    while (error_.empty()) {
      for (const auto& e : events_)
        if (e.value("method", "") == "Page.loadEventFired") return true;
      events_.clear();
      json m = next();
      if (m.is_null()) break;
      events_.push_back(std::move(m));
    }
    return false;
  }

  // The value of a script expression evaluated in the page. (DevTools runs
  // it outside the page's policy, which forbids the page any script.)
  json evaluate(const std::string& expression) {
    const json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (r.contains("exceptionDetails")) error_ = "script failed: " + r["exceptionDetails"].dump();
    return r.contains("result") ? r["result"].value("value", json()) : json();
  }

  // A screenshot of the whole page at the current width, as a PNG file.
  bool screenshot(const std::filesystem::path& file, int width, bool mobile) {
    const json height = evaluate("document.documentElement.scrollHeight");
    if (!height.is_number()) return false;
    call("Emulation.setDeviceMetricsOverride", {{"width", width},
                                                {"height", std::clamp(height.get<int>(), 100, 16000)},
                                                {"deviceScaleFactor", 1},
                                                {"mobile", mobile}});
    const json shot = call("Page.captureScreenshot", {{"format", "png"}});
    if (!shot.contains("data")) return false;
    std::ofstream(file, std::ios::binary) << fromBase64(shot["data"].get<std::string>());
    return std::filesystem::file_size(file) > 1000;
  }

 private:
  int send(const std::string& method, const json& params, bool onPage) {
    json m = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (onPage) m["sessionId"] = session_;
    std::string text = m.dump();
    text.push_back('\0');
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = write(toBrowser_, text.data() + at, text.size() - at);
      if (n <= 0) {
        error_ = "the browser stopped reading its pipe";
        break;
      }
      at += static_cast<size_t>(n);
    }
    return lastId_;
  }

  // The next message from the browser; null (and error_) after 60 s or at
  // the pipe's end.
  json next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t end;
    while ((end = buffer_.find('\0')) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fromBrowser_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
        error_ = "no reply from the browser within 60 s";
        return json();
      }
      char chunk[65536];
      const ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
      if (n <= 0) {
        error_ = "the browser closed its pipe";
        return json();
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    json m = json::parse(buffer_.substr(0, end), nullptr, false);
    buffer_.erase(0, end + 1);
    if (m.is_discarded()) error_ = "a message that is not JSON";
    return m.is_discarded() ? json() : m;
  }

  static std::string fromBase64(const std::string& in) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
      int v;
      if (c >= 'A' && c <= 'Z')
        v = c - 'A';
      else if (c >= 'a' && c <= 'z')
        v = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        v = c - '0' + 52;
      else if (c == '+')
        v = 62;
      else if (c == '/')
        v = 63;
      else
        continue;  // padding
      bits = (bits << 6) | static_cast<unsigned>(v);
      if ((count += 6) >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xFF));
      }
    }
    return out;
  }

  std::filesystem::path profile_;
  Spawned proc_;
  int toBrowser_ = -1, fromBrowser_ = -1;
  std::thread drain_;
  std::mutex logMu_;
  std::string log_;
  std::string buffer_;
  std::deque<json> events_;
  std::string session_;
  std::string error_;
  int lastId_ = 0;
};
