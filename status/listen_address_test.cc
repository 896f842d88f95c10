/*
 * Runs one table of texts through the parser, both accepted and refused ones. A refused text must
 * give the expected cause and be quoted whole in the message; an accepted one must give its host
 * without brackets and its port.
 */
#include "status/listen_address.h"

#include <gtest/gtest.h>

namespace authsync {
namespace {

TEST(ListenAddress, Forms) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
    const char* cause;  // a part of the cause, when refused
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, nullptr},
      {"0.0.0.0:1", "0.0.0.0", 1, nullptr},
      {"[::1]:9464", "::1", 9464, nullptr},
      {"[::]:65535", "::", 65535, nullptr},
      {"[fe80::1%eth0]:9464", nullptr, 0, "not an IPv6 address in brackets"},
      {"127.0.0.1", nullptr, 0, "no port"},
      {"127.0.0.1:", nullptr, 0, "is not 1 to 65535"},
      {"127.0.0.1:0", nullptr, 0, "is not 1 to 65535"},
      {"127.0.0.1:65536", nullptr, 0, "is not 1 to 65535"},
      {"127.0.0.1:94x", nullptr, 0, "is not 1 to 65535"},
      {"127.0.0.1:-1", nullptr, 0, "is not 1 to 65535"},
      {"127.0.0.1: 9464", nullptr, 0, "is not 1 to 65535"},
      {":9464", nullptr, 0, "is not an IPv4 address"},
      {"localhost:9464", nullptr, 0, "is not an IPv4 address"},
      {"::1:9464", nullptr, 0, "is not an IPv4 address"},
      {"127.0.0.256:9464", nullptr, 0, "is not an IPv4 address"},
      {"[127.0.0.1]:9464", nullptr, 0, "not an IPv6 address in brackets"},
      {"", nullptr, 0, "no port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StatusOr<ListenAddress> got = parseListenAddress(c.text);
    const std::string& error = got.status().message();
    if (c.host == nullptr) {
      EXPECT_FALSE(got.ok());
      EXPECT_NE(error.find(c.cause), std::string::npos) << error;
      EXPECT_NE(error.find(std::string("\"") + c.text + "\""),
                std::string::npos)
          << error;
      // A refused case holds no address, so the reads through `got` below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.ok()) << error;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace authsync
