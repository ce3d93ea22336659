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

TEST(SubmitFrom, HostBitsInTheBaseDoNotWiden) {
  auto list = parseCidrList("10.1.2.3/16");
  ASSERT_FALSE(list.err);
  EXPECT_TRUE(cidrContains(list.value, *parseIp("10.1.200.1")));
  EXPECT_FALSE(cidrContains(list.value, *parseIp("10.2.2.3")));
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
