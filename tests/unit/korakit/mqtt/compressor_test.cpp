/*
 * Checks MsgCompressor in both directions, on raw bytes and on message envelopes, and on input it
 * must refuse. Packed output is held against the gzip layout and zlib's checksum, and unpacking is
 * fed fixed gzip bytes, so a mistake shared by writer and reader can't hide behind a matching
 * round trip. One compressor serves the whole of a test, so state left over from one call would
 * upset the next.
 */
#include "korakit/mqtt/compressor.hpp"

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korakit/message.hpp"

namespace korakit {
namespace {

// Takes unsigned char because a constant such as 0x8b in braces would not narrow to a signed char.
// The length comes from the list, so zero bytes stay in the string.
std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// Made by GNU gzip: `printf 'hello, bus' | gzip -9n`.
const std::string kHelloGz = Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03,
                                    0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0x2a, 0x2d,
                                    0x06, 0x00, 0xb3, 0x19, 0xaa, 0x71, 0x0a, 0x00, 0x00, 0x00});
// Two gzip members back to back: "ab" then "cd".
const std::string kTwoMembersGz =
    Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x4b, 0x4c, 0x02, 0x00, 0x6d,
           0x48, 0x83, 0x9e, 0x02, 0x00, 0x00, 0x00, 0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
           0x00, 0x03, 0x4b, 0x4e, 0x01, 0x00, 0xda, 0x8f, 0xd6, 0x45, 0x02, 0x00, 0x00, 0x00});

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on each run and a
// failure can be repeated.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Reads four bytes, lowest first, by starting at the highest: 0a 00 00 00 gives 0, 0, 0 and then
// 10. The cast keeps bytes from 0x80 up from being sign-extended over the others. The caller must
// leave four bytes from `at`.
std::uint32_t Le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(MsgCompressor, RoundTripsAnyPayload) {
  // The explicit length in the last case keeps the bytes after the nul: 3 + 1 + 6 = 10.
  const std::vector<std::string> cases = {
      "",
      "{\"type\":\"evt.alarm.report\"}",
      std::string(64 * 1024, 'a'),
      RandomBytes(200 * 1024, 7),  // incompressible: output larger than input
      std::string("nul\0inside", 10),
  };
  MsgCompressor c;
  for (const auto& in : cases) {
    auto packed = c.CompressBinMsg(in);
    ASSERT_TRUE(packed.ok()) << packed.error().text();
    auto back = c.DecompressBinMsg(*packed);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, in) << "input of " << in.size() << " bytes";
  }
}

// Readers elsewhere on the bus only know the file format: check its frame field by field,
// the checksum with zlib's own crc32 rather than through our reader.
TEST(MsgCompressor, WritesGzipFileFormatWithEmptyHeader) {
  MsgCompressor c;
  const std::string in = "{\"serv\":\"alarm_fire\",\"val\":\"smoke\"}";
  auto out = c.CompressBinMsg(in);
  ASSERT_TRUE(out.ok());
  // A 10-byte header and an 8-byte trailer are the least a gzip member has. Stopping here keeps
  // the fixed offsets and the subtractions from size() below within the string.
  ASSERT_GE(out->size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>((*out)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*out)[1]), 0x8b);
  EXPECT_EQ((*out)[2], 8) << "deflate";
  EXPECT_EQ((*out)[3], 0) << "no name, comment, extra field or header CRC";
  EXPECT_EQ(Le32(*out, 4), 0u) << "no modification time";
  EXPECT_EQ((*out)[8], 2) << "best compression";
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(in.data()), in.size());
  // The trailer is the CRC-32 of the unpacked bytes followed by their length, both little-endian.
  EXPECT_EQ(Le32(*out, out->size() - 8), crc);
  EXPECT_EQ(Le32(*out, out->size() - 4), in.size());
}

TEST(MsgCompressor, ReadsGzipFromOtherWriters) {
  MsgCompressor c;
  auto hello = c.DecompressBinMsg(kHelloGz);
  ASSERT_TRUE(hello.ok()) << hello.error().text();
  EXPECT_EQ(*hello, "hello, bus");
  // A reader that stopped at the end of the first member would return just "ab".
  auto both = c.DecompressBinMsg(kTwoMembersGz);
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ(*both, "abcd");
}

TEST(MsgCompressor, RejectsBrokenInput) {
  std::string bad_crc = kHelloGz;
  // The trailer is the last eight bytes, so this flips a bit in the third CRC byte, 0xaa to 0xab.
  // The deflate data stays intact and the checksum comparison alone can notice.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  struct Case {
    const char* name;
    std::string data;
  };
  // The truncated case drops the length and the last CRC byte: the text unpacks in full, yet the
  // missing trailer must still make it fail.
  const Case cases[] = {
      {"empty", ""},
      {"plain json", "{\"type\":\"x\"}"},
      {"truncated", kHelloGz.substr(0, kHelloGz.size() - 5)},
      {"checksum", bad_crc},
      {"trailing garbage", kHelloGz + "xyz"},
  };
  MsgCompressor c;
  for (const auto& tc : cases) {
    auto r = c.DecompressBinMsg(tc.data);
    EXPECT_FALSE(r.ok()) << tc.name;
  }
  // Twelve bytes are the whole header and the first two bytes of deflate data, so the cut falls
  // inside the stream.
  EXPECT_EQ(c.DecompressBinMsg(kHelloGz.substr(0, 12)).error().text(), "unexpected EOF");
}

TEST(MsgCompressor, CarriesEnvelopes) {
  MsgCompressor c;
  KoraMessage msg = NewMessage("evt.alarm.report", "alarm_fire", "str_map",
                               std::map<std::string, std::string>{{"event", "smoke"}},
                               Props{{"src", "test"}}, Tags{"a"});
  auto packed = c.CompressKoraMsg(msg);
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  auto back = c.DecompressKoraMsg(*packed);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->SerializeToJson().value(), msg.SerializeToJson().value());

  // Gzip that holds something the envelope parser refuses fails with the parser's error.
  auto not_envelope = c.CompressBinMsg("{\"type\":\"t\",\"val_t\":\"int\",\"val\":2.5}");
  ASSERT_TRUE(not_envelope.ok());
  auto refused = c.DecompressKoraMsg(*not_envelope);
  ASSERT_FALSE(refused.ok());
  // Looks for just the part that names the kind, so the rest of the parser's wording may change.
  EXPECT_NE(refused.error().text().find("val=int"), std::string::npos) << refused.error().text();
  EXPECT_FALSE(c.DecompressKoraMsg("{\"type\":\"t\"}").ok()) << "uncompressed bytes";
}

}  // namespace
}  // namespace korakit
