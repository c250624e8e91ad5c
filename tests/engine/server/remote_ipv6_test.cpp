// The remote client reaches a server on an IPv6 address, written with or
// without the brackets that URLs use.

#include <gtest/gtest.h>

#include <string>

#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/remote_client.h"
#include "engine/server/remote_transport.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

TEST(RemoteHostPort, UrlAuthorityForms) {
  struct Case {
    std::string_view text;
    Error error;  // None: parsed
    std::string_view host;
    std::string_view address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8182", Error::None, "127.0.0.1", "127.0.0.1", 8182},
      {"localhost:1", Error::None, "localhost", "127.0.0.1", 1},
      {"::1:8182", Error::None, "::1", "::1", 8182},
      {"[::1]:8182", Error::None, "::1", "::1", 8182},
      {"[fe80::1]:65535", Error::None, "fe80::1", "fe80::1", 65535},
      {"[::1]", Error::InvalidAddress, "", "", 0},
      {"[::1:8182", Error::InvalidAddress, "", "", 0},
      {"[::1]x8182", Error::InvalidAddress, "", "", 0},
      {"[127.0.0.1]:8182", Error::InvalidAddress, "", "", 0},
      {"[]:8182", Error::InvalidAddress, "", "", 0},
      {"[::1]:", Error::InvalidPort, "", "", 0},
      {"[::1]:65536", Error::InvalidPort, "", "", 0},
      {"example.org:80", Error::InvalidAddress, "", "", 0},
  };
  for (const Case& c : cases) {
    auto parsed = parseUrlAuthority(c.text);
    if (c.error != Error::None) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text << ": " << errorName(parsed.error());
      // A refused text has no parsed value to look at.
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << errorName(parsed.error());
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->address, c.address) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(RemoteHostPort, TcpAddressesStayWithoutBrackets) {
  // The same text is accepted by parseUrlAuthority above; brackets are URL syntax and not part of
  // a plain host and port.
  auto parsed = parseHostPort("[::1]:8182");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), Error::InvalidAddress);
}

TEST(RemoteHostPort, WebSocketHostHeaderBracketsIpv6) {
  struct Case {
    std::string_view authority;
    std::string_view header;
  };
  // IPv6 comes out bracketed whichever way it was written, and localhost stays a name instead of
  // turning into 127.0.0.1.
  const Case cases[] = {
      {"127.0.0.1:8182", "127.0.0.1:8182"},
      {"localhost:8182", "localhost:8182"},
      {"::1:8182", "[::1]:8182"},
      {"[::1]:8182", "[::1]:8182"},
  };
  for (const Case& c : cases) {
    auto parsed = parseUrlAuthority(c.authority);
    ASSERT_TRUE(parsed) << c.authority;
    EXPECT_EQ(hostHeaderValue(*parsed), c.header) << c.authority;
  }
}

TEST(RemoteIpv6, ClientsReachAServerOnIpv6Loopback) {
  test::TempDir dir;
  auto engine = EngineHandle::open(dir / "data", 64ull << 20);
  ASSERT_TRUE(engine);
  ServerSettings settings;
  settings.database = "main";
  settings.bindAddress = "::1";
  auto server = NetworkServer::start((*engine)->registry(), std::move(settings));
  // Some machines have no IPv6 loopback, so a server that cannot start skips the test instead of
  // failing it.
  if (!server) GTEST_SKIP() << "no IPv6 loopback here: " << errorName(server.error());
  auto loop = Thread::start([&] { (void)(*server)->run(); });
  ASSERT_TRUE(loop);
  const std::string port = std::to_string((*server)->port());
  for (const std::string& url : {"tcp://::1:" + port, "ws://::1:" + port + "/",
                                 "ws://[::1]:" + port + "/"}) {
    auto connection = RemoteConnection::open(url, {});
    // EXPECT and not ASSERT: returning here would bypass the stop and join below while the thread
    // still uses the server.
    EXPECT_TRUE(connection) << url << ": " << errorName(connection.error());
  }
  (*server)->requestStop();
  // The thread holds references to locals of this test, so it must end before they go out of
  // scope.
  loop->join();
}

}  // namespace
}  // namespace ostrel
