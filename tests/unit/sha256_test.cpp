// SPDX-License-Identifier: Apache-2.0
#include "sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// FIPS 180-2 appendix B, and lengths around the padding's block boundary.
TEST(Sha256, KnownDigests) {
  // Every case runs through the one-shot sha256; cutting a message into several updates is left to
  // the next test.
  struct Case {
    std::string message, digest;
  };
  // Padding adds one 0x80 byte and an 8-byte length. 55 bytes therefore just fill one 64-byte
  // block (55 + 1 + 8 = 64), 56 push the length into a second block, and 64 are followed by a
  // block of padding alone.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Two of the messages are 56 bytes long, so for that length the expected digest in the failure
  // text tells which one broke.
  for (const auto& c : cases) EXPECT_EQ(hexDigest(sha256(c.message)), c.digest) << c.message.size() << " bytes";
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string whole(1000, 'x');
  // A cut at 0 makes the first update empty. 63, 64 and 65 leave the first block one byte short,
  // exactly full, and full with one byte over; 999 leaves a single byte for the second update.
  for (size_t cut : {0, 1, 63, 64, 65, 999}) {
    Sha256 s;
    s.update(std::string_view(whole).substr(0, cut));
    s.update(std::string_view(whole).substr(cut));
    EXPECT_EQ(hexDigest(s.finish()), hexDigest(sha256(whole))) << cut;
  }
}

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (5 truncates the output).
TEST(HmacSha256, RFC4231) {
  struct Case {
    std::string key, data, mac;
  };
  // The key is the 25 bytes 0x01 to 0x19 in rising order.
  std::string key4;
  for (char c = 1; c <= 25; ++c) key4 += c;
  // HMAC pads a key of up to 64 bytes with zeros but hashes a longer one first; the 131-byte keys
  // take that second path.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDigest(hmacSha256(c.key, c.data)), c.mac) << c.data;
}

}  // namespace
