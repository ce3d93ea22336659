// SPDX-License-Identifier: Apache-2.0
#include "netaddr.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SubmitFrom, ContainsByPrefix) {
  auto list = parseCidrList("10.0.0.0/8,192.168.1.7,2001:db8::/32,127.0.0.1/32");
  ASSERT_FALSE(list.err) << list.err.message();
  const struct {
    const char* addr;
    bool inside;
  } cases[] = {
      {"10.1.2.3", true},        {"10.255.255.255", true}, {"11.0.0.1", false},    {"192.168.1.7", true},
      {"192.168.1.8", false},    {"2001:db8::1", true},    {"2001:db9::1", false}, {"127.0.0.1", true},
      {"::ffff:10.9.9.9", true}, {"127.0.0.2", false},     {"::1", false},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.addr);
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(cidrContains(list.value, *ip), c.inside) << c.addr;
  }
}

// Taking the prefix of such an entry would widen it silently.
TEST(SubmitFrom, RefusesHostBitsPastThePrefix) {
  const struct {
    const char* entry;
    const char* error;  // empty when accepted
  } cases[] = {
      {"192.168.1.7/1", "192.168.1.7/1 has host bits set; the network is 128.0.0.0/1"},
      {"10.1.2.3/16", "10.1.2.3/16 has host bits set; the network is 10.1.0.0/16"},
      {"::ffff:10.0.0.0/8", "::ffff:10.0.0.0/8 has host bits set; the network is ::/8"},
      {"2001:db8::1/64", "2001:db8::1/64 has host bits set; the network is 2001:db8::/64"},
      {"10.0.0.0/8,192.168.1.1/24", "192.168.1.1/24 has host bits set; the network is 192.168.1.0/24"},
      {"0.0.0.1/0", "0.0.0.1/0 has host bits set; the network is 0.0.0.0/0"},
      {"10.1.0.0/16", ""},
      {"192.168.1.7/32", ""},
      {"::ffff:10.0.0.0/104", ""},
      {"2001:db8::/64", ""},
  };
  for (const auto& c : cases) {
    auto list = parseCidrList(c.entry);
    EXPECT_EQ(list.err ? list.err.message() : "", c.error) << c.entry;
  }
  // The IPv4-mapped form of an IPv4 network is that network.
  auto mapped = parseCidrList("::ffff:10.0.0.0/104");
  ASSERT_FALSE(mapped.err);
  EXPECT_TRUE(cidrContains(mapped.value, *parseIp("10.200.1.1")));
  EXPECT_FALSE(cidrContains(mapped.value, *parseIp("11.0.0.1")));
}

TEST(SubmitFrom, RefusesMalformedLists) {
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "host.example", "10.0.0.0/8,", "::/129", "1.2.3.4/x"}) {
    EXPECT_TRUE(parseCidrList(bad).err) << bad;
  }
  auto all = parseCidrList("0.0.0.0/0,::/0");
  ASSERT_FALSE(all.err);
  EXPECT_TRUE(cidrContains(all.value, *parseIp("203.0.113.9")));
  EXPECT_TRUE(cidrContains(all.value, *parseIp("2001:db8::5")));
}

TEST(PlainAddress, UnwrapsMappedIPv4Only) {
  EXPECT_EQ(plainAddress("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(plainAddress("::1"), "::1");
  EXPECT_EQ(plainAddress("10.0.0.1"), "10.0.0.1");
}

// One host is routinely given a whole IPv6 /64: it counts as one client.
TEST(ConnectionKey, AnIpv6ClientIsItsSlash64) {
  const struct {
    const char* addr;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectionKey(c.addr), c.key) << c.addr;
}

TEST(RateLimiter, AllowsTheBudgetThenAsksToWait) {
  using namespace std::chrono;
  RateLimiter limiter(60);
  const auto t0 = steady_clock::time_point{} + hours(1);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(limiter.take("a", t0), 0) << i;
  EXPECT_EQ(limiter.take("a", t0), 1);  // one token a second
  EXPECT_EQ(limiter.take("b", t0), 0) << "addresses have their own budgets";
  EXPECT_EQ(limiter.take("a", t0 + milliseconds(999)), 1);
  EXPECT_EQ(limiter.take("a", t0 + milliseconds(1001)), 0);
  EXPECT_EQ(limiter.take("a", t0 + milliseconds(1002)), 1);
  // A quiet minute refills the whole budget, and no more.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(limiter.take("a", t0 + minutes(5)), 0) << i;
  EXPECT_GT(limiter.take("a", t0 + minutes(5)), 0);
}

TEST(RateLimiter, WaitGrowsWithASlowBudget) {
  using namespace std::chrono;
  RateLimiter limiter(2);  // one every 30 s
  const auto t0 = steady_clock::time_point{} + hours(1);
  EXPECT_EQ(limiter.take("a", t0), 0);
  EXPECT_EQ(limiter.take("a", t0), 0);
  EXPECT_EQ(limiter.take("a", t0), 30);
  EXPECT_EQ(limiter.take("a", t0 + seconds(20)), 10);
}

}  // namespace
