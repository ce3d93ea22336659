// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "httpd.hpp"

namespace {

// Checks route lookup and target parsing by direct calls, with no server running. The first test
// registers handlers that each write a name into one shared string, looks up a table of method and
// path pairs, then calls the route it got to learn which registration matched. The second decodes
// raw targets into a path and a list of query pairs.
TEST(Router, FindsRoutesByMethodAndPattern) {
  Router router;
  std::string hit;
  auto mark = [&](const char* name) { return [&hit, name](const HttpRequest&, HttpReply&) { hit = name; }; };
  router.get("/api/reports", mark("list"));
  router.get("/api/reports/{}", mark("one"));
  router.get("/host/{*}", mark("host"));
  router.get("/api/hosts/{}/history", mark("history"));
  router.del("/api/reports/{}", mark("delete"));
  router.post(
      "/api/submit", 10, [](const HttpRequest&, HttpReply&) { return true; }, mark("submit"));
  const struct {
    const char* method;
    const char* path;
    const char* route;  // "" when none
    const char* capture;
  } cases[] = {
      {"GET", "/api/reports", "list", ""},
      {"HEAD", "/api/reports", "list", ""},
      {"GET", "/api/reports/", "", ""},  // a segment is at least one byte
      {"GET", "/api/reports/abc", "one", "abc"},
      {"GET", "/api/reports/abc/def", "", ""},  // one segment, no "/"
      {"DELETE", "/api/reports/abc", "delete", "abc"},
      {"DELETE", "/api/reports", "", ""},
      {"GET", "/host/a/b", "host", "a/b"},
      {"GET", "/api/hosts/web-1/history", "history", "web-1"},
      {"GET", "/api/hosts//history", "", ""},         // an empty segment
      {"GET", "/api/hosts/a/b/history", "", ""},      // two segments
      {"GET", "/api/hosts/web-1/history/x", "", ""},  // more after the suffix
      {"GET", "/api/hosts/web-1", "", ""},
      {"GET", "/api/hosts/history", "", ""},  // the prefix and suffix overlap
      {"GET", "/host/", "", ""},
      {"POST", "/api/submit", "submit", ""},
      {"POST", "/api/reports", "", ""},
      {"PUT", "/api/submit", "", ""},
      {"GET", "/api/submit", "", ""},
  };
  for (const auto& c : cases) {
    // Starts as a value no row expects, so a route without a placeholder passes only if find
    // empties the capture itself.
    std::string capture = "unset";
    const Router::Route* r = router.find(c.method, c.path, capture);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    if (!*c.route) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    // The first two rows both expect "list"; without this, a handler that did nothing would pass
    // on the name left by the row before.
    hit.clear();
    HttpReply res;
    r->Handle(HttpRequest{}, res);
    EXPECT_EQ(hit, c.route);
    EXPECT_EQ(capture, c.capture);
    EXPECT_EQ(r->Admit != nullptr, std::string(c.method) == "POST") << "only the submission takes a body";
  }
}

TEST(Router, DecodesTheTarget) {
  std::string path;
  HeaderList query;
  // Pairs are split before they are decoded, so %26 ends up as a "&" inside the value. The empty
  // piece in "&&" and the nameless "=v" give no pair.
  parseTarget("/host/a%2Fb%20c?name=x+y%26z&&flag&=v&r=1,2&bad=%zz%4", path, query);
  EXPECT_EQ(path, "/host/a/b c");
  const HeaderList expect = {{"name", "x y&z"}, {"flag", ""}, {"r", "1,2"}, {"bad", "%zz%4"}};
  EXPECT_EQ(query, expect);
  // "+" is a space only in the query.
  parseTarget("/r/a+b", path, query);
  EXPECT_EQ(path, "/r/a+b");
  EXPECT_TRUE(query.empty());
}

}  // namespace
