// Tests of the frames vekweb sends to browsers.
#include "vekweb/ws_frames.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>

namespace vekweb {
namespace {

// Joins the gather list into the bytes on the wire, so the comparisons do not depend on how the
// batch cut its pieces.
std::string bytesOf(FrameBatch& b) {
  return boost::beast::buffers_to_string(b.Buffers());
}

// Builds expected headers with the function under test, which is why the next test checks it
// against literal bytes.
std::string header(bool fin, std::uint8_t op, std::uint64_t n) {
  std::string h;
  AppendFrameHeader(h, fin, op, n);
  return h;
}

TEST(FrameHeader, ShortestLengthForm) {
  // The lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. Literals
  // with NUL bytes need their size given.
  struct Case {
    std::uint64_t length;
    std::string bytes;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(header(true, opText, c.length), c.bytes) << c.length;
  EXPECT_EQ(header(false, 0, 1), std::string("\x00\x01", 2));
}

TEST(FrameBatch, MessagesWithPrefixAndFragments) {
  FrameBatch b;
  const std::string small = "hello";
  b.AddMessage(false, "1.3.4_text_",
               {reinterpret_cast<const std::uint8_t*>(small.data()), small.size()});
  b.AddMessage(true, "", {reinterpret_cast<const std::uint8_t*>(small.data()), small.size()});
  b.AddControl(opPing);
  // The first length is 16: 11 bytes of prefix and 5 of payload in the same frame.
  EXPECT_EQ(bytesOf(b), header(true, opText, 16) + "1.3.4_text_hello" + header(true, opBinary, 5) +
                            "hello" + header(true, opPing, 0));
  EXPECT_EQ(b.Buffers().size(), 1u) << "small pieces are gathered into one buffer";

  // 5000 bytes behind a 3-byte prefix: frames of 2048, 2048 and 907, the prefix in the first.
  b.Clear();
  std::string big(5000, 'x');
  // 2048 is not a multiple of 26, so a fragment taken from the wrong offset would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  b.AddMessage(true, "p_q", {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
  const std::string all = "p_q" + big;
  EXPECT_EQ(bytesOf(b), header(false, opBinary, 2048) + all.substr(0, 2048) +
                            header(false, 0, 2048) + all.substr(2048, 2048) + header(true, 0, 907) +
                            all.substr(4096));
  // Bytes() counts headers as well: 5003 + 3 * 4 = 5015.
  EXPECT_EQ(b.Bytes(), bytesOf(b).size());
  // The large payload is referred to, not copied.
  bool refers = false;
  for (const auto& buf : b.Buffers()) {
    auto* p = static_cast<const char*>(buf.data());
    // A buffer whose address lies inside `big` can only be a reference to it; a copy would lie in
    // the arena.
    refers |= p >= big.data() && p < big.data() + big.size();
  }
  EXPECT_TRUE(refers);

  b.Clear();
  EXPECT_TRUE(b.Empty());
  // Even an empty message must put one frame on the wire, or the browser would never see it.
  b.AddMessage(false, "", {});
  EXPECT_EQ(bytesOf(b), header(true, opText, 0));
}

TEST(Handshake, AnswerCarriesTheAcceptKey) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(UpgradeAnswer("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
}  // namespace vekweb
