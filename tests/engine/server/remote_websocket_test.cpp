// The client side of OSTR over WebSocket against a scripted peer: the
// upgrade request it sends, the answers it refuses, and its framing.
#include "engine/server/remote_websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/remote_client.h"
#include "engine/server/request_framing.h"
#include "tests/support/scripted_peer.h"

namespace ostrel {
namespace {

using test::ScriptedPeer;

// Keeps the first byte whole so that tests can compare it in one go: 0x82 is a final binary frame,
// 0x8A a final pong.
struct ClientFrame {
  std::uint8_t first = 0;  // FIN, RSV and opcode
  bool masked = false;
  std::string payload;     // unmasked
};

// One frame as a client sent it.
std::optional<ClientFrame> readClientFrame(ScriptedPeer& peer) {
  auto head = peer.readExactly(2);
  // Any short read, here or below, gives nullopt, so callers must check before using the frame.
  if (!head) return std::nullopt;
  ClientFrame frame;
  frame.first = static_cast<std::uint8_t>((*head)[0]);
  frame.masked = ((*head)[1] & 0x80) != 0;
  // The low seven bits are the length itself up to 125. The value 126 means that a 16-bit
  // big-endian length follows, and 127 a 64-bit one.
  std::uint64_t length = (*head)[1] & 0x7F;
  if (length == 126) {
    auto extended = peer.readExactly(2);
    if (!extended) return std::nullopt;
    length = loadBig<std::uint16_t>(extended->data());
  } else if (length == 127) {
    auto extended = peer.readExactly(8);
    if (!extended) return std::nullopt;
    length = loadBig<std::uint64_t>(extended->data());
  }
  // A zero mask leaves bytes unchanged under XOR, so an unmasked frame can go through the same
  // loop as a masked one.
  std::string mask(4, '\0');
  if (frame.masked) {
    auto read = peer.readExactly(4);
    if (!read) return std::nullopt;
    mask = *read;
  }
  auto payload = peer.readExactly(length);
  if (!payload) return std::nullopt;
  for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
  frame.payload = std::move(*payload);
  return frame;
}

// A server frame: unmasked, final.
std::string serverFrame(std::uint8_t opcode, std::string_view payload) {
  // The top bit marks the frame as final, so opcode 2 becomes 0x82.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    // There is no 64-bit form here, so payloads must stay within 65,535 bytes.
    frame += static_cast<char>(126);
    char length[2];
    storeBig(length, static_cast<std::uint16_t>(payload.size()));
    frame.append(length, 2);
  }
  frame.append(payload);
  return frame;
}

// Builds the answer a correct server would give, with the accept value computed from the key in
// the client's request. The request must contain that header in exactly this spelling.
std::string acceptAnswer(std::string_view head) {
  const std::size_t at = head.find("Sec-WebSocket-Key: ");
  // 19 is the length of "Sec-WebSocket-Key: ", and 24 that of a 16-byte key in Base64.
  const std::string key(head.substr(at + 19, 24));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         webSocketAcceptValue(key) + "\r\n\r\n";
}

// The header carries the body's size, and the id should be the one from the request being
// answered.
std::string ostrFrame(std::uint8_t type, const RequestId& id, std::string_view body) {
  std::string frame(kOstrHeaderBytes, '\0');
  writeOstrHeader(frame.data(), type, id, 0, static_cast<std::uint32_t>(body.size()));
  frame.append(body);
  return frame;
}

class RemoteWebSocketTest : public ::testing::Test {
 protected:
  // Drops log lines, as many of these tests provoke failures on purpose.
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
  }
  void TearDown() override { setLogSink(nullptr); }
};

TEST_F(RemoteWebSocketTest, UpgradeRequestNamesThePathAndTheUrlsAuthority) {
  struct Case { std::string suffix; std::string requestLine; };
  const Case cases[] = {{"", "GET / HTTP/1.1\r\n"}, {"/gremlin?x=1", "GET /gremlin?x=1 HTTP/1.1\r\n"}};
  for (const auto& c : cases) {
    // Declared before the peer, whose script writes to it by reference. The script fills it before
    // sending the answer, so it is complete once open() has succeeded.
    std::string head;
    ScriptedPeer peer([&](ScriptedPeer& self) {
      auto read = self.readHead();
      ASSERT_TRUE(read);
      head = *read;
      self.send(acceptAnswer(head));
    });
    const std::string authority = "localhost:" + std::to_string(peer.port());
    auto connection = RemoteConnection::open("ws://" + authority + c.suffix, {});
    ASSERT_TRUE(connection) << errorName(connection.error());
    EXPECT_TRUE(head.starts_with(c.requestLine)) << head;
    // The Host header repeats the name from the URL, not the address it stands for.
    EXPECT_NE(head.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\nSec-WebSocket-Version: 13\r\n\r\n")) << head;
  }
}

TEST_F(RemoteWebSocketTest, HandshakeAnswersThatAreRefused) {
  struct Case { std::string_view name; std::string answer; Error error; };
  // A missing accept header counts as a mismatch, just like a wrong one. The endless head has no
  // closing blank line, so the client must give up at a size limit, while the short line simply
  // ends with the connection.
  const Case cases[] = {
      {"no 101", "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n", Error::WebSocketHandshakeRejected},
      {"wrong accept", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
       Error::WebSocketAcceptMismatch},
      {"no accept", "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", Error::WebSocketAcceptMismatch},
      {"endless head", "HTTP/1.1 101 OK\r\nX: " + std::string(9000, 'x'), Error::WebSocketHandshakeTooLarge},
      {"a line instead", "{\"status\":\"error\"}\n", Error::EndOfStream},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](ScriptedPeer& self) {
      ASSERT_TRUE(self.readHead());
      self.send(c.answer);
    });
    auto connection = RemoteConnection::open("ws://127.0.0.1:" + std::to_string(peer.port()), {});
    ASSERT_FALSE(connection) << c.name;
    EXPECT_EQ(errorName(connection.error()), errorName(c.error)) << c.name;
  }
}

TEST_F(RemoteWebSocketTest, RequestsGoAsOneMaskedMessageAndRepliesAreReadAcrossFrames) {
  ScriptedPeer peer([](ScriptedPeer& self) {
    auto head = self.readHead();
    ASSERT_TRUE(head);
    // A header-matching accept value in other letter case and with blanks.
    std::string answer = acceptAnswer(*head);
    const std::size_t at = answer.find("Sec-WebSocket-Accept: ");
    // 22 is the length of the header name with its colon and space. The replacement changes only
    // letter case and blanks, so the accept value itself still matches.
    answer.replace(at, 22, "sec-websocket-ACCEPT:\t ");
    self.send(answer);

    auto request = readClientFrame(self);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, 0x82);  // final, binary
    EXPECT_TRUE(request->masked);
    ASSERT_GE(request->payload.size(), kOstrHeaderBytes);
    auto header = parseOstrHeader(request->payload);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, 0);
    // The database name and the script stand back to back, with no separator between them.
    EXPECT_EQ(request->payload.substr(kOstrHeaderBytes), "maing.V().count()");

    // A ping first, then the value frame split over two messages, then end.
    self.send(serverFrame(9, "are you there"));
    // The client has to answer the ping while query() is still waiting for its reply, and echo the
    // ping's payload.
    auto pong = readClientFrame(self);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_TRUE(pong->masked);
    EXPECT_EQ(pong->payload, "are you there");
    // The explicit length 9 keeps the zero bytes, at which a plain literal would end. The last
    // eight bytes are 7 in big-endian order, which query() returns as "7".
    const std::string value = ostrFrame(5, header->requestId, std::string("\x03\0\0\0\0\0\0\0\x07", 9));
    // This pong must be passed over without an answer, or the next frame read from the client
    // would not be the admin request.
    self.send(serverFrame(10, "unasked pong"));
    // Cuts one OSTR frame after 10 bytes and sends the halves as separate messages, so the client
    // must not take message borders for frame borders.
    self.send(serverFrame(2, value.substr(0, 10)));
    self.send(serverFrame(2, value.substr(10)));
    self.send(serverFrame(2, ostrFrame(6, header->requestId, "")));

    // A long request uses the 16-bit length.
    auto admin = readClientFrame(self);
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->payload.size(), kOstrHeaderBytes + 300);
    // Closes instead of replying, so the admin call is left without an answer.
    self.send(serverFrame(8, ""));
  });
  auto connection = RemoteConnection::open("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", {});
  ASSERT_TRUE(connection) << errorName(connection.error());
  auto count = (*connection)->query("main", "g.V().count()");
  ASSERT_TRUE(count) << errorName(count.error());
  EXPECT_EQ(*count, "7");
  auto closed = (*connection)->admin(std::string(300, ' '));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), Error::EndOfStream);  // the close frame
}

TEST_F(RemoteWebSocketTest, OversizedFrameIsRefusedBeforeItIsRead) {
  ScriptedPeer peer([](ScriptedPeer& self) {
    auto head = self.readHead();
    ASSERT_TRUE(head);
    self.send(acceptAnswer(*head));
    ASSERT_TRUE(readClientFrame(self));
    // The second byte is 127 without the mask bit, so a 64-bit length follows.
    std::string frame("\x82\x7f", 2);
    char length[8];
    // One byte over the limit, and no payload is ever sent: the client has to refuse from the
    // length alone, without waiting for the data.
    storeBig(length, kRemoteMaxWebSocketPayload + 1);
    frame.append(length, 8);
    self.send(frame);
  });
  auto connection = RemoteConnection::open("ws://127.0.0.1:" + std::to_string(peer.port()), {});
  ASSERT_TRUE(connection);
  auto answer = (*connection)->query("", "g.V()");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Error::MessageTooLarge);
}

TEST_F(RemoteWebSocketTest, ASilentServerFailsTheReadAtTheReceiveTimeout) {
  ScriptedPeer peer([](ScriptedPeer& self) {
    auto head = self.readHead();
    ASSERT_TRUE(head);
    self.send(acceptAnswer(*head));
    (void)readClientFrame(self);
    // Keeps the connection open without a reply. If the peer closed it, the client would see the
    // end of the stream and not its own timeout.
    self.waitForClientToLeave();
  });
  RemoteOptions options;
  // Short enough to keep the test quick; the wait for the missing reply ends after this time with
  // ReadFailed.
  options.receiveTimeout = std::chrono::milliseconds(50);
  auto connection = RemoteConnection::open("ws://127.0.0.1:" + std::to_string(peer.port()), {}, options);
  ASSERT_TRUE(connection);
  auto answer = (*connection)->query("", "g.V()");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Error::ReadFailed);
}

}  // namespace
}  // namespace ostrel
