// SPDX-License-Identifier: Apache-2.0
// Client addresses: the CIDR list of --submit-from and the per-address
// submission rate limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"

// An address as 16 bytes (IPv4 as ::ffff:a.b.c.d).
using IpBytes = std::array<uint8_t, 16>;
std::optional<IpBytes> parseIp(const std::string& text);
// "::ffff:1.2.3.4" -> "1.2.3.4"; other texts unchanged.
std::string plainAddress(const std::string& text);

// The client an address stands for, in the limits: an IPv4 address itself,
// an IPv6 address's /64 (one host is routinely given a whole /64), as text.
std::string connectionKey(const std::string& text);

struct Cidr {
  IpBytes Base{};
  int Bits = 0;  // prefix length over the 16 bytes
};
// "10.0.0.0/8,192.168.1.7,2001:db8::/32": without "/N" one address. An
// entry whose address has bits set past its prefix is refused.
Result<std::vector<Cidr>> parseCidrList(const std::string& text);
bool cidrContains(const std::vector<Cidr>& list, const IpBytes& addr);

// A token bucket per address: `perMinute` submissions, refilled evenly over a
// minute. Full buckets are dropped now and then, so memory follows the
// addresses active in the last minute.
class RateLimiter {
 public:
  explicit RateLimiter(int perMinute) : perMinute_(perMinute) {}
  // Zero when allowed (and counted), else the seconds until the next is.
  int take(const std::string& addr, std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    double Tokens;
    std::chrono::steady_clock::time_point At;
  };
  int perMinute_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point lastSweep_{};
};
