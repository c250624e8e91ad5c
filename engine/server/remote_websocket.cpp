/*
 * Turns a byte transport into a WebSocket client connection that is itself a byte transport.
 * upgradeToWebSocket sends the HTTP request, checks the answer against the key it drew, and wraps
 * the inner transport in a WebSocketTransport. From then on a write becomes one frame through
 * writeWebSocketClientFrame, while a read drains the payload of the last data frame and fetches
 * the next when it runs out. Pings are answered only while a read is under way, since that is the
 * only place where frames are looked at.
 */
#include "engine/server/remote_websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <new>

#include "engine/base/endian.h"
#include "engine/server/request_framing.h"

namespace ostrel {
namespace {

constexpr std::size_t kMaxUpgradeRequestBytes = 512;
constexpr std::uint8_t kOpcodeBinary = 2;
constexpr std::uint8_t kOpcodeClose = 8;
constexpr std::uint8_t kOpcodePing = 9;
constexpr std::uint8_t kOpcodePong = 10;

// EVP_EncodeBlock writes four characters for every three bytes begun and then a terminating zero,
// which lands on the string's own terminator. The 16-byte nonce gives 4 * ((16 + 2) / 3) = 24
// characters.
std::string base64(const unsigned char* bytes, std::size_t length) {
  std::string text(4 * ((length + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(length));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // std::tolower is undefined for negative values other than EOF, so both chars go through
  // unsigned char first.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

class WebSocketTransport final : public RemoteTransport {
 public:
  explicit WebSocketTransport(std::unique_ptr<RemoteTransport> inner) noexcept : inner_(std::move(inner)) {}

  Result<void> readAll(std::span<char> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // True at the start as well, when both are zero. A data frame may be empty, so the loop
      // tests again after each fetch instead of copying at once.
      if (consumed_ == message_.size()) {
        if (auto next = nextMessage(); !next) return next;
        continue;
      }
      // A read may span frames: with 10 bytes wanted and 6 left in message_, 6 are copied and the
      // next frame supplies the other 4.
      const std::size_t take = std::min(bytes.size() - done, message_.size() - consumed_);
      std::memcpy(bytes.data() + done, message_.data() + consumed_, take);
      consumed_ += take;
      done += take;
    }
    return {};
  }

  // The client assembles every request in one buffer: one request, one
  // message.
  Result<void> writeAll(std::string_view bytes) override {
    return writeWebSocketClientFrame(*inner_, kOpcodeBinary, bytes);
  }

 private:
  // Reads frames until one carries data: pings are answered, pongs dropped.
  Result<void> nextMessage() {
    while (true) {
      std::array<char, 2> head;
      if (auto read = inner_->readAll(head); !read) return read;
      const std::uint8_t opcode = static_cast<std::uint8_t>(head[0]) & 0x0F;
      const bool masked = (static_cast<std::uint8_t>(head[1]) & 0x80) != 0;
      std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
      // Lengths up to 125 sit in the seven bits; 126 announces two more bytes and 127 eight, high
      // byte first, so 126 followed by 0x01 0x00 means 256.
      if (length == 126) {
        std::array<char, 2> extended;
        if (auto read = inner_->readAll(extended); !read) return read;
        length = loadBig<std::uint16_t>(extended.data());
      } else if (length == 127) {
        std::array<char, 8> extended;
        if (auto read = inner_->readAll(extended); !read) return read;
        length = loadBig<std::uint64_t>(extended.data());
      }
      if (length > kRemoteMaxWebSocketPayload) return fail(Error::MessageTooLarge);
      std::array<char, 4> mask{};
      if (masked) {
        if (auto read = inner_->readAll(mask); !read) return read;
      }
      std::string payload;
      try {
        payload.resize(static_cast<std::size_t>(length));
      } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
      }
      if (auto read = inner_->readAll(payload); !read) return read;
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      }
      switch (opcode) {
        case kOpcodePing:
          // The pong must carry the ping's payload back, already unmasked here; the frame writer
          // masks it anew.
          if (auto answered = writeWebSocketClientFrame(*inner_, kOpcodePong, payload); !answered) return answered;
          continue;
        case kOpcodePong:
          continue;
        case kOpcodeClose:
          return fail(Error::EndOfStream);
        default:
          // Any other opcode counts as data, a continuation too, so the pieces of a split message
          // join up in the byte stream. message_ is replaced only after the whole frame has
          // arrived.
          message_ = std::move(payload);
          consumed_ = 0;
          return {};
      }
    }
  }

  std::unique_ptr<RemoteTransport> inner_;
  std::string message_;  // the message being consumed
  // Never exceeds message_.size(); when equal, the next read needs a new frame.
  std::size_t consumed_ = 0;
};

}  // namespace

Result<void> writeWebSocketClientFrame(RemoteTransport& inner, std::uint8_t opcode, std::string_view payload) {
  unsigned char mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) return fail(Error::Unexpected);
  std::string frame;
  try {
    // 14 is the longest header: 2 fixed bytes, 8 of length and 4 of mask.
    frame.reserve(14 + payload.size());
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
      // A payload of 300 bytes gives 0xFE 0x01 0x2C: the mask bit with 126, then the length high
      // byte first.
      frame.push_back(static_cast<char>(0x80 | 126));
      char length[2];
      storeBig(length, static_cast<std::uint16_t>(payload.size()));
      frame.append(length, sizeof length);
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      char length[8];
      storeBig(length, static_cast<std::uint64_t>(payload.size()));
      frame.append(length, sizeof length);
    }
    frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
    const std::size_t start = frame.size();
    frame.append(payload);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      // Masked in the frame's copy, as the caller's payload is only a view.
      frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return inner.writeAll(frame);
}

Result<std::unique_ptr<RemoteTransport>> upgradeToWebSocket(std::unique_ptr<RemoteTransport> inner,
                                                            std::string_view authority, std::string_view path) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return fail(Error::Unexpected);
  const std::string key = base64(nonce, sizeof nonce);
  std::string request;
  request.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(authority);
  request.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ").append(key);
  request.append("\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (request.size() > kMaxUpgradeRequestBytes) return fail(Error::NoSpaceLeft);
  if (auto written = inner->writeAll(request); !written) return fail(written.error());

  // One byte at a time: the first frame's bytes must stay unread.
  std::string answer;
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    // Tested before each read, so an answer whose blank line ends exactly at the limit still
    // passes.
    if (answer.size() >= kRemoteMaxHandshakeBytes) return fail(Error::WebSocketHandshakeTooLarge);
    char byte = 0;
    if (auto read = inner->readAll({&byte, 1}); !read) return fail(read.error());
    answer.push_back(byte);
  }
  if (!answer.starts_with("HTTP/1.1 101") && !answer.starts_with("HTTP/1.0 101")) {
    return fail(Error::WebSocketHandshakeRejected);
  }
  constexpr std::string_view kAcceptHeader = "sec-websocket-accept:";
  const std::string expected = webSocketAcceptValue(key);
  std::string_view rest = answer;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.size() >= kAcceptHeader.size() && equalsIgnoringCase(line.substr(0, kAcceptHeader.size()), kAcceptHeader)) {
      // The first accept header decides: a different value leaves the loop for the mismatch error,
      // and later lines are not looked at.
      if (trimBlanks(line.substr(kAcceptHeader.size())) != expected) break;
      // Until here inner belongs to this function, so each failure above destroys it on return.
      return std::unique_ptr<RemoteTransport>(std::make_unique<WebSocketTransport>(std::move(inner)));
    }
  }
  return fail(Error::WebSocketAcceptMismatch);
}

}  // namespace ostrel
