// SPDX-License-Identifier: Apache-2.0
#include "tokens.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks the life of an access token: made at random, kept as a SHA-256 hash, taken from a request
// header and loaded from a file. Matching takes the token in the clear and the stored value as a
// hash, so the file reader returns hashes and the tests compare against tokenHash of the expected
// text. The file test works in its own temporary directory and walks one TokenFile through good
// and failed reloads.
TEST(Tokens, NewTokensAreLongRandomAndKeptAsTheirHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = newToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second) << "the same token twice: " << t;
  }
  // FIPS 180-2's "abc".
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string t = newToken();
  EXPECT_TRUE(hashMatches(t, tokenHash(t)));
  EXPECT_FALSE(hashMatches(t + "x", tokenHash(t)));
  EXPECT_FALSE(hashMatches(t, tokenHash(newToken())));
  // A report stored before tokens has no hash: no token opens it.
  EXPECT_FALSE(hashMatches("", ""));
  EXPECT_FALSE(hashMatches(t, ""));
  EXPECT_TRUE(anyHashMatches(t, {tokenHash("a"), tokenHash(t), tokenHash("b")}));
  // The second entry is the token itself, not its hash: an entry in the clear must not match.
  EXPECT_FALSE(anyHashMatches(t, {tokenHash("a"), t}));
}

TEST(Tokens, BearerHeader) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"Bearer abc123", "abc123"},
      {"bearer abc123", "abc123"},
      {"BEARER  abc123 ", "abc123"},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.token) << "[" << c.header << "]";
}

TEST(Tokens, TokenFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("tokens-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps "\r\n" as written on every platform.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  // Of the five lines, the two comments and the blank one are skipped; "  tok-one  \r" loses its
  // spaces and carriage return before it is hashed.
  auto read = readTokenFile(write("fleet", "# the fleet\n\n  tok-one  \r\ntok-two\n#tok-three\n"));
  ASSERT_FALSE(read.err) << read.err.message();
  EXPECT_EQ(read.value, (std::vector<std::string>{tokenHash("tok-one"), tokenHash("tok-two")}));

  for (const char* empty : {"", "# only a comment\n\n"}) {
    auto none = readTokenFile(write("empty", empty));
    ASSERT_TRUE(none.err);
    EXPECT_NE(none.err.message().find("no tokens"), std::string::npos) << none.err.message();
  }
  auto missing = readTokenFile((dir / "missing").string());
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.cause(), std::errc::no_such_file_or_directory);

  // A reload that fails keeps the tokens in force; one that works replaces them.
  TokenFile file(write("admin", "first\n"));
  // reload returns an error, so false means the file was read.
  ASSERT_FALSE(file.reload());
  EXPECT_TRUE(file.matches("first"));
  std::filesystem::remove(dir / "admin");
  EXPECT_TRUE(file.reload());
  EXPECT_TRUE(file.matches("first"));
  write("admin", "second\n");
  ASSERT_FALSE(file.reload());
  EXPECT_FALSE(file.matches("first"));
  EXPECT_TRUE(file.matches("second"));
  std::filesystem::remove_all(dir);
}

}  // namespace
