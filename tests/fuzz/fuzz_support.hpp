// SPDX-License-Identifier: Apache-2.0
// Shared by the fuzz targets: a failed check that stops the run with a
// message, a reader that carves typed values out of the fuzzer's bytes, and a
// scratch directory tree rebuilt from the input for the /etc, /proc and /sys
// readers. Compiled by clang with libFuzzer and by the normal build, where
// replay_main.cpp feeds the committed inputs through the same targets.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

[[noreturn]] inline void fail(const char* cond, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n%s\n", cond, file, line, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                    \
  do {                                                              \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// Printable form of arbitrary bytes for check messages.
inline std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s.substr(0, 400)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  if (s.size() > 400) out += "...";
  return out + "\"";
}

// Whether s is well-formed UTF-8, by nlohmann's own judgement (its dump
// refuses ill-formed strings).
inline bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Typed values from the input, front to back; zeros once it runs out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }

  // Mostly small or ordinary numbers; sometimes arbitrary bit patterns or
  // values at the writer's boundaries, among them NaN and infinities.
  double f64() {
    const uint8_t sel = byte();
    switch (sel % 16) {
      case 0:
        return static_cast<double>(static_cast<int8_t>(byte()));
      case 1: {
        static const double edges[] = {0.0,
                                       -0.0,
                                       1e-6,
                                       9.999999999999999e-7,
                                       1e21,
                                       9.999999999999999e20,
                                       std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::min(),
                                       std::numeric_limits<double>::denorm_min(),
                                       -std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       0.1,
                                       123456789012345678.0,
                                       -2.5e-9};
        return edges[byte() % (sizeof edges / sizeof edges[0])];
      }
      case 2:
      case 3: {
        const uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      default: {
        // A decimal-looking value: integer part and a scaled fraction.
        const double whole = static_cast<double>(static_cast<int32_t>(u64() & 0xffffffff));
        const int scale = byte() % 24;
        return whole / std::pow(10.0, scale);
      }
    }
  }

  int64_t i64() {
    const uint8_t sel = byte();
    if (sel % 4 == 0) return static_cast<int64_t>(u64());
    return static_cast<int8_t>(byte());
  }

  // Up to 255 raw bytes, any of them.
  std::string str() {
    const size_t want = byte();
    std::string s;
    while (s.size() < want && pos_ < size_) s += static_cast<char>(data_[pos_++]);
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Splits text at every sep byte.
inline std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A directory tree described by the input. Entries are separated by 0x1E;
// each is a relative path, then 0x1D and a file's content, or 0x1C and a
// symbolic link's relative target, or nothing (a directory). In file content
// each 0x1F stands for 16 KiB of the byte before it, so that short inputs can
// make the very long lines the line readers must cut off. Paths never leave
// the tree (a link into /dev could make a reader block): "..", absolute link
// targets and links that would escape are dropped.
class ScratchTree {
 public:
  static constexpr char kEntry = '\x1e';
  static constexpr char kFile = '\x1d';
  static constexpr char kLink = '\x1c';
  static constexpr char kRepeat = '\x1f';

  ScratchTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvane-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    root_ = pattern;
    char buf[PATH_MAX];
    realRoot_ = realpath(root_.c_str(), buf) ? buf : root_;
  }
  ~ScratchTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& root() const { return root_; }

  // Empties the tree and builds what data describes.
  void build(std::string_view data) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(e.path(), ec);
    size_t budget = 4 << 20;  // bytes of file content after expansion
    int entries = 0;
    for (std::string_view entry : split(data, kEntry)) {
      if (++entries > 512) break;
      const size_t kind = entry.find_first_of(std::string_view("\x1d\x1c", 2));
      std::vector<std::string> comps;
      if (!components(entry.substr(0, kind), false, comps) || comps.empty()) continue;
      std::string path = root_;
      for (const auto& c : comps) path += "/" + c;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      if (kind == std::string_view::npos) {
        std::filesystem::create_directories(path, ec);
      } else if (entry[kind] == kFile) {
        writeFile(path, expand(entry.substr(kind + 1), budget));
      } else {
        std::vector<std::string> target;
        if (!components(entry.substr(kind + 1), true, target) || !staysInside(parentDepth(path), target)) continue;
        std::string t;
        for (const auto& c : target) t += (t.empty() ? "" : "/") + c;
        if (t.empty()) t = ".";
        (void)!symlink(t.c_str(), path.c_str());
      }
    }
  }

 private:
  // Path components, NUL bytes replaced; ".." only where allowed.
  static bool components(std::string_view p, bool allowUp, std::vector<std::string>& out) {
    if (allowUp && !p.empty() && p.front() == '/') return false;
    for (std::string_view c : split(p, '/')) {
      if (c.empty() || c == ".") continue;
      if (c == ".." && !allowUp) return false;
      if (c.size() > 200 || out.size() >= 16) return false;
      std::string s(c);
      for (char& ch : s)
        if (ch == '\0') ch = '_';
      out.push_back(std::move(s));
    }
    return true;
  }

  // Levels below the root of the directory that really holds path (its
  // parent may lie behind links); -1 when that is not inside the tree.
  long parentDepth(const std::string& path) const {
    char buf[PATH_MAX];
    if (!realpath(std::filesystem::path(path).parent_path().c_str(), buf)) return -1;
    const std::string_view real = buf;
    if (real == realRoot_) return 0;
    if (real.substr(0, realRoot_.size() + 1) != realRoot_ + "/") return -1;
    long depth = 0;
    for (char c : real.substr(realRoot_.size())) depth += c == '/';
    return depth;
  }

  // Whether a relative target stays inside the tree when read from a
  // directory depth levels below the root. ".." is allowed only as a prefix:
  // after a name it could climb out of a linked directory. Links met further
  // down were checked the same way, so they lead inside too.
  static bool staysInside(long depth, const std::vector<std::string>& target) {
    long ups = 0;
    bool named = false;
    for (const auto& c : target) {
      if (c != "..") {
        named = true;
      } else if (named) {
        return false;
      } else {
        ++ups;
      }
    }
    return depth >= 0 && ups <= depth;
  }

  static std::string expand(std::string_view content, size_t& budget) {
    std::string out;
    for (char c : content) {
      if (c == kRepeat) {
        const size_t n = std::min<size_t>(16384, budget);
        out.append(n, out.empty() ? 'x' : out.back());
        budget -= n;
      } else if (budget > 0) {
        out += c;
        --budget;
      }
    }
    return out;
  }

  static void writeFile(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  }

  std::string root_;
  std::string realRoot_;
};

}  // namespace fuzz
