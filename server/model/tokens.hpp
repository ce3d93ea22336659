// SPDX-License-Identifier: Apache-2.0
// Bearer tokens: each report's delete token, and the operator's and the
// fleet's tokens from files. Only their SHA-256 is ever kept; a token is
// compared by its hash, in constant time.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// Lower-case hex digits of n bytes.
std::string hex(const unsigned char* p, size_t n);
// `bytes` bytes from the system's secure random source, in hex.
std::string randomHex(size_t bytes);
// 256 bits from the system's secure random source, as 64 hex digits.
std::string newToken();
// Lower-case hex SHA-256 of the token's bytes.
std::string tokenHash(std::string_view token);
// Whether token hashes to storedHash, in time independent of where they
// differ; an empty storedHash matches nothing.
bool hashMatches(std::string_view token, std::string_view storedHash);
// Whether token hashes to any of hashes; every one is compared.
bool anyHashMatches(std::string_view token, const std::vector<std::string>& hashes);
// The token of an "Authorization: Bearer TOKEN" header value; none for an
// empty value or another scheme.
std::optional<std::string> bearerToken(std::string_view header);

// The hashes of the tokens of a file with one token per line; blank lines
// and lines that start with "#" are left out, white space around a token is
// not part of it. A file without tokens is an error, since it would lock
// everyone out without saying so.
Result<std::vector<std::string>> readTokenFile(const std::string& path);

// The operator's or the fleet's tokens: a file read at start and again on
// SIGHUP, shared by the request threads.
class TokenFile {
 public:
  explicit TokenFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Reads the file again; when it cannot be read, the tokens read before
  // stay in force and the error says why.
  Error reload();
  bool matches(std::string_view token) const;

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> hashes_;
};
