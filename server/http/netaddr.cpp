// SPDX-License-Identifier: Apache-2.0
#include "netaddr.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

// Turns addresses and CIDR lists into one 16-byte form, derives per-client text keys and limits
// requests with token buckets. parseIp stores IPv4 as ::ffff:a.b.c.d, parseCidrList shifts IPv4
// prefix lengths to match, and cidrContains can then compare bits without knowing the family.
// connectionKey works on text, after plainAddress has dropped a mapped prefix. RateLimiter::take
// keeps one bucket per string it is given, under its mutex.
std::optional<IpBytes> parseIp(const std::string& text) {
  IpBytes b{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(&b[12], &v4, 4);
    return b;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(b.data(), &v6, 16);
    return b;
  }
  return std::nullopt;
}

std::string plainAddress(const std::string& text) {
  // The dot test limits this to the dotted form; ::ffff:a00:1 stays as it is.
  if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) return text.substr(7);
  return text;
}

std::string connectionKey(const std::string& text) {
  const std::string plain = plainAddress(text);
  in6_addr v6;
  if (plain.find(':') == std::string::npos || inet_pton(AF_INET6, plain.c_str(), &v6) != 1) return plain;
  // Clears the lower 64 bits, so that all addresses of one /64 share a key: 2001:db8:1:2::5 gives
  // 2001:db8:1:2::/64.
  std::memset(&v6.s6_addr[8], 0, 8);
  char b[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &v6, b, sizeof b);
  return std::string(b) + "/64";
}

Result<std::vector<Cidr>> parseCidrList(const std::string& text) {
  Result<std::vector<Cidr>> r;
  size_t start = 0;
  // With <=, an empty text or a trailing comma still yields an empty last item, which is refused.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) {
      r.err = Error("empty entry in the address list");
      return r;
    }
    const size_t slash = item.find('/');
    const std::string addr = item.substr(0, slash);
    auto ip = parseIp(addr);
    if (!ip) {
      r.err = Error("not an IP address: " + addr);
      return r;
    }
    const bool v4 = addr.find(':') == std::string::npos;
    int bits = v4 ? 32 : 128;
    if (slash != std::string::npos) {
      const std::string n = item.substr(slash + 1);
      // The length and digit tests come first, so that stoi can neither throw nor overflow.
      if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) > bits) {
        r.err = Error("bad prefix length in " + item);
        return r;
      }
      bits = std::stoi(n);
    }
    Cidr c{*ip, v4 ? 96 + bits : bits};
    // An entry with host bits set is a typing error, and taking its prefix
    // would widen it silently (192.168.1.7/1 is half the IPv4 space,
    // ::ffff:10.0.0.0/8 every IPv4 client).
    for (int i = c.Bits; i < 128; ++i) {
      if (c.Base[i / 8] & (0x80 >> (i % 8))) {
        IpBytes network = c.Base;
        for (int k = c.Bits; k < 128; ++k) network[k / 8] &= static_cast<uint8_t>(~(0x80 >> (k % 8)));
        char text[INET6_ADDRSTRLEN] = "";
        if (v4)
          inet_ntop(AF_INET, &network[12], text, sizeof text);
        else
          inet_ntop(AF_INET6, network.data(), text, sizeof text);
        r.err = Error(item + " has host bits set; the network is " + text + "/" + std::to_string(bits));
        return r;
      }
    }
    r.value.push_back(c);
  }
  return r;
}

// An empty list contains nothing, and an entry of 0 bits (::/0) matches every address, IPv4 too.
bool cidrContains(const std::vector<Cidr>& list, const IpBytes& addr) {
  for (const auto& c : list) {
    bool match = true;
    for (int i = 0; i < c.Bits && match; ++i) {
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
      match = (addr[i / 8] & mask) == (c.Base[i / 8] & mask);
    }
    if (match) return true;
  }
  return false;
}

int RateLimiter::take(const std::string& addr, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  const double perSecond = perMinute_ / 60.0;
  std::lock_guard lk(mu_);
  // A bucket that has refilled equals a fresh one, so dropping it changes no answer and keeps idle
  // addresses from piling up in the map.
  if (now - lastSweep_ > minutes(1)) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const double t = it->second.Tokens + duration<double>(now - it->second.At).count() * perSecond;
      it = t >= perMinute_ ? buckets_.erase(it) : std::next(it);
    }
    lastSweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(addr, Bucket{static_cast<double>(perMinute_), now});
  Bucket& b = it->second;
  if (!fresh) {
    // At 30 per minute, 4 seconds give back 2 tokens; the cap limits a burst to perMinute_.
    b.Tokens = std::min<double>(perMinute_, b.Tokens + duration<double>(now - b.At).count() * perSecond);
    b.At = now;
  }
  // A refused call spends no token, so retrying early does not lengthen the wait. At 30 per minute
  // with 0.25 tokens left the wait is 0.75 / 0.5 = 1.5 seconds, returned as 2.
  if (b.Tokens >= 1) {
    b.Tokens -= 1;
    return 0;
  }
  // Rounded up to whole seconds; the epsilon keeps 10.000000001 at 10.
  return std::max(1, static_cast<int>(std::ceil((1 - b.Tokens) / perSecond - 1e-6)));
}
