// The wire format: frames, escapes, run lengths, the packet reader and --gdb addresses.
#include "app/gdb/rsp.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "app/gdb/server.h"
#include "app/options.h"

namespace sim::gdb {
namespace {

using Kind = PacketReader::Event::Kind;

// Pins down the remote protocol's byte format, from single frames to a stream. The first tests
// encode payloads and decode them again, with escapes, run lengths and hex numbers; the reader
// tests then feed raw bytes and compare the events that come out, including those for damaged
// frames. The last test covers the addresses the server can be told to listen on.
TEST(RspFrame, ChecksumAndEscapes) {
  EXPECT_EQ(encode_packet("OK"), "$OK#9a");
  EXPECT_EQ(encode_packet(""), "$#00");
  // '$', '#', '}' and '*' go out as '}' and the byte XOR 0x20; the checksum covers the escapes.
  const std::string body =
      "a}\x04"
      "b}\x03"
      "c}]d}\x0a";
  char sum[3];
  std::snprintf(sum, sizeof sum, "%02x", checksum(body));
  EXPECT_EQ(encode_packet("a$b#c}d*"), "$" + body + "#" + sum);
}

TEST(RspFrame, RunLengthsRoundTrip) {
  // Every run length around the forbidden counts ('#' and '$' as 6 and 7) and the limit 97.
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 97u, 98u, 99u, 100u, 300u}) {
    std::string payload = "x";
    // The zeros are there to be compressed, while each star needs a two-byte escape. The brace
    // between them needs an escape as well.
    payload.append(n, '0').append("}").append(n, '*');
    const std::string frame = encode_packet(payload);
    SCOPED_TRACE("run of " + std::to_string(n));
    ASSERT_EQ(frame.front(), '$');
    // Drops the '$' in front and the '#' with two checksum digits at the end, 4 characters in all.
    const std::string body = frame.substr(1, frame.size() - 4);
    EXPECT_EQ(body.find_first_of("$#"), std::string::npos);
    // A repeat count is sent as the count plus 29, so the limit of 97 gives 126, the last
    // printable character.
    for (char c : body) EXPECT_LE(static_cast<unsigned char>(c), 126);
    EXPECT_EQ(decode_reply(body), payload);
    if (n >= 4) {
      // The payload has 2n + 2 bytes and escaping adds n + 1, so without compression the body
      // would be exactly this long: 15 bytes for n = 4.
      EXPECT_LT(body.size(), payload.size() + 1 + n);  // the zeros compressed
    }
  }
}

TEST(RspFrame, Unescape) {
  EXPECT_EQ(unescape_binary("a}]b}\x03"), "a}b#");
  // An escape at the very end has no byte to apply to.
  EXPECT_EQ(unescape_binary("ab}"), std::nullopt);
}

TEST(RspHex, ParsesAndRejects) {
  // The explicit length is needed because the first byte is zero, which would end a C string.
  EXPECT_EQ(from_hex("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(from_hex("0"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
  EXPECT_EQ(hex_le32(0x08000123), "23010008");
  EXPECT_EQ(parse_le32("23010008"), 0x08000123u);
  EXPECT_EQ(parse_le32("230100"), std::nullopt);
  EXPECT_EQ(parse_hex32("ffffffff"), 0xFFFFFFFFu);
  EXPECT_EQ(parse_hex32("100000000"), std::nullopt);
  EXPECT_EQ(parse_hex32(""), std::nullopt);
  EXPECT_EQ(parse_hex32("8g"), std::nullopt);
}

std::vector<PacketReader::Event> feed(PacketReader& r, std::string_view bytes) {
  std::vector<PacketReader::Event> out;
  r.feed(bytes, out);
  return out;
}

TEST(RspReader, SplitsPacketsAcksAndInterrupts) {
  PacketReader r;
  // The input breaks off between the two checksum digits, so the reader has to carry its state
  // into the next call. The junk outside a frame yields no event.
  auto ev = feed(r, "+junk$qC#b");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::Ack);
  EXPECT_TRUE(r.mid_packet());
  ev = feed(r, "4-\x03$g#67");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, Kind::Packet);
  EXPECT_EQ(ev[0].payload, "qC");
  EXPECT_EQ(ev[1].kind, Kind::Nack);
  EXPECT_EQ(ev[2].kind, Kind::Interrupt);
  EXPECT_EQ(ev[3].payload, "g");
  EXPECT_FALSE(r.mid_packet());
}

TEST(RspReader, RejectsBadFrames) {
  struct Case {
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"$g#68", "wrong checksum"},
      {"$g#6z", "checksum not hex"},
      {"$qSupp$g#67", "a packet cut short by the next"},
      {"$" + std::string(kMaxPayload + 1, 'a') + "#00", "oversized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PacketReader r;
    const auto ev = feed(r, c.bytes);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].kind, Kind::BadPacket);
  }
  // After a bad one the reader is in step again.
  PacketReader r;
  // The '$' that cuts the first packet short also begins the second, so it must not be swallowed
  // with the bad one.
  const auto ev = feed(r, "$qSupp$g#67");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].kind, Kind::Packet);
  EXPECT_EQ(ev[1].payload, "g");
}

TEST(ListenAddress, ParsesPortAndHost) {
  EXPECT_EQ(parse_listen_address("3333").host, "127.0.0.1");
  EXPECT_EQ(parse_listen_address("3333").port, 3333);
  EXPECT_EQ(parse_listen_address(":0").port, 0);
  EXPECT_EQ(parse_listen_address("0.0.0.0:1234").host, "0.0.0.0");
  EXPECT_EQ(parse_listen_address("localhost:1").host, "127.0.0.1");
  for (const char* bad : {"", "abc", "65536", "1.2.3:80", "host:", "127.0.0.1:-1", "123456"}) {
    SCOPED_TRACE(bad);
    try {
      parse_listen_address(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      // The message has to quote the rejected text, even when that is empty.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + bad + "\""), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace sim::gdb
