// SPDX-License-Identifier: Apache-2.0
#include "tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <fstream>
#include <mutex>

namespace {

// Returns a view into s, not a copy, so it lives only as long as the caller's buffer; a string of
// white space alone gives an empty view. For " ab\r\n", first is 1, the last kept index is 2, and
// the length is 2 - 1 + 1 = 2.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High four bits first: the byte 0xAF becomes "af".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> bits(bytes);
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on from got until the buffer
  // is full.
  while (got < bytes) {
    const ssize_t n = getrandom(bits.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return hex(bits.data(), bytes);
}

std::string newToken() { return randomHex(32); }

std::string tokenHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

bool hashMatches(std::string_view token, std::string_view storedHash) {
  const std::string h = tokenHash(token);
  // Both are 64 hex digits when storedHash came from tokenHash; the lengths
  // say nothing about the token.
  return storedHash.size() == h.size() && CRYPTO_memcmp(h.data(), storedHash.data(), h.size()) == 0;
}

bool anyHashMatches(std::string_view token, const std::vector<std::string>& hashes) {
  const std::string h = tokenHash(token);
  bool found = false;
  for (const auto& stored : hashes)
    found |= stored.size() == h.size() && CRYPTO_memcmp(h.data(), stored.data(), h.size()) == 0;
  return found;
}

std::optional<std::string> bearerToken(std::string_view header) {
  header = trimmed(header);
  // The scheme is case-insensitive (RFC 9110, 11.1).
  constexpr std::string_view scheme = "bearer ";
  // The scheme includes its space and the header is already trimmed, so "Bearer" with nothing
  // after it is 6 characters against 7 and ends here. This also keeps the loop below within the
  // header.
  if (header.size() <= scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return std::nullopt;
  const std::string_view token = trimmed(header.substr(scheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

Result<std::vector<std::string>> readTokenFile(const std::string& path) {
  Result<std::vector<std::string>> r;
  std::ifstream in(path);
  if (!in) {
    // A stream that fails to open need not set errno; ENOENT stands in so that the error is never
    // built from 0.
    r.err = Error::fromErrno("token file " + path, errno ? errno : ENOENT);
    return r;
  }
  for (std::string line; std::getline(in, line);) {
    const std::string_view t = trimmed(line);
    // Tested after trimming, so an indented "#" line is a comment too.
    if (t.empty() || t.front() == '#') continue;
    r.value.push_back(tokenHash(t));
  }
  // getline ends the loop at the end of the file and on a read error alike; bad() tells the two
  // apart.
  if (in.bad()) r.err = Error::fromErrno("token file " + path, EIO);
  if (!r.err && r.value.empty()) r.err = Error("token file " + path + ": no tokens in it");
  // With an error the caller gets no hashes at all, not those read before the fault.
  if (r.err) r.value.clear();
  return r;
}

Error TokenFile::reload() {
  // Reading and hashing happen before the lock is taken, so request threads wait only for the move
  // below.
  auto read = readTokenFile(path_);
  if (read.err) return read.err;
  std::unique_lock lk(mu_);
  hashes_ = std::move(read.value);
  return {};
}

bool TokenFile::matches(std::string_view token) const {
  std::shared_lock lk(mu_);
  return anyHashMatches(token, hashes_);
}
