// The real executable, started as a child process against local peers on
// the loopback addresses it was built with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/fake_management.h"
#include "testing/log_lines.h"
#include "testing/raw_server.h"
#include "testing/service_process.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using testing::FakeManagement;
using testing::ServiceProcess;

constexpr const char* kHost = AUTHSYNC_TEST_HOST;

ServiceProcess startService(std::vector<std::string> environment = {}) {
  return ServiceProcess(AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(environment));
}

TEST(Service, EmptyEnvironmentPullsWithEmptyHeaders) {
  const std::string list = testing::deviceListJson(
      {{"alice", "pw", "2099-01-01 00:00:00", {"aa:bb"}}});
  testing::RawServer management(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) +
          "\r\n\r\n" + list,
      kHost, 18080);
  ServiceProcess service = startService();
  ASSERT_TRUE(service.awaitLine("[local][200]Sync Mac To DB", 10s))
      << service.output();
  const auto requests = management.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /callback/client HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[0].find("\r\nIdentifier:\r\nAccess-Key:\r\n"),
            std::string::npos)
      << requests[0];
  // Exactly the line form: local date and time, a space, the text.
  const auto lines = service.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(testing::isLogLine(lines[0], "[zelkora][200]Fetch Users"))
      << lines[0];
  EXPECT_TRUE(testing::isLogLine(lines[1], "[local][200]Sync Mac To DB"))
      << lines[1];
  EXPECT_TRUE(service.running());
}

TEST(Service, RefusedCredentialsEndWithStatusOne) {
  FakeManagement management(kHost, 18080);
  management.answer(200, R"({"code":42207,"msg":"bad key"})");
  ServiceProcess service =
      startService({"ZLK_NAS_IDENTIFIER=nas-1", "ZLK_NAS_ACCESS_KEY=wrong"});
  EXPECT_EQ(service.awaitExit(10s), std::optional<int>(1));
  const auto lines = service.lines();
  ASSERT_EQ(lines.size(), 2u) << service.output();
  EXPECT_TRUE(testing::isLogLine(lines[0], "[zelkora][42207]Fetch Users"));
  EXPECT_TRUE(testing::isLogLine(
      lines[1], "[zelkora][422]Nas Identifier/AccessKey Wrong"));
  EXPECT_EQ(management.requests().at(0).header("Identifier"), "nas-1");
}

TEST(Service, UnreachableManagementServiceIsLoggedAndTheServiceRunsOn) {
  ServiceProcess service = startService();
  ASSERT_TRUE(
      service.awaitLine("[local][500]Fetch Users Error: Get \"http://", 40s))
      << service.output();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace authsync
