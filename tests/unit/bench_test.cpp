#include <gtest/gtest.h>
#include <unistd.h>

#include "bench.hpp"

TEST(AbsoluteWorkDir, CleansLexically) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", here},
      {".", here},
      {"a/../b/.", here == "/" ? "/b" : here + "/b"},
      {"/x//y/./z/", "/x/y/z"},
      {"/../..", "/"},
      {"/a/b/../../../c", "/c"},
  };
  for (const auto& c : cases) {
    auto r = absoluteWorkDir(c.in);
    ASSERT_FALSE(r.err) << c.in;
    EXPECT_EQ(r.value, c.want) << c.in;
  }
}
