// The real executable's kicks when an event was lost: the restart that the
// state folder covers, and a reconnection that must not hand the service a
// retained event a second time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/service_fixture.h"
#include "testing/certificates.h"
#include "testing/eventually.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFuture = "2099-01-01 00:00:00";

using KickTest = StatefulServiceTest;

// What must hold: a device that its account dropped while the service was
// stopped is kicked by the first pull after the restart, once; the event
// that the broker held for the service meanwhile then finds nothing more
// to kick.
TEST_F(KickTest, WhatAnAccountDroppedWhileStoppedIsKickedAtTheRestart) {
  management_->answerList({{"x", "pw-x", kFuture, {"A", "B"}}});
  router_.setSessions({{.id = 1, .username = "x", .mac = "A", .ip = ""},
                       {.id = 2, .username = "x", .mac = "B", .ip = ""}});
  start(withState());
  ASSERT_TRUE(testing::eventually([&] {
    return accountsFile() == "authsync-accounts 1\nx\tA\nx\tB\n";
  })) << accountsFile();
  service_.reset();  // killed, as a crash or a host's reboot would

  // While it is away, the account drops B: in the list, and in an event
  // that the broker keeps for the service's session.
  management_->answerList({{"x", "pw-x", kFuture, {"A"}}});
  publish(R"({"name":"x","mac":["A"],"seq":"while away"})");
  auto& service = start(withState());
  ASSERT_TRUE(service.awaitLine(R"("seq":"while away")", 20s))
      << service.output();
  ASSERT_TRUE(service.awaitLine("Complete Check Auth Status", 20s))
      << service.output();

  EXPECT_EQ(service.countLines("[local][200]Kick User: "), 1u)
      << service.output();
  EXPECT_EQ(service.countLines("[local][200]Kick User: x, Mac: B"), 1u);
  EXPECT_THAT(router_.kicked(), ::testing::ElementsAre(2));
  // The kick came with the start-up pull, before the event.
  const auto lines = service.lines();
  const auto at = [&](std::string_view needle) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const auto& l) {
                          return l.find(needle) != std::string::npos;
                        }) -
           lines.begin();
  };
  EXPECT_LT(at("Kick User: x, Mac: B"), at(R"("seq":"while away")"));
  EXPECT_TRUE(testing::eventually([&] {
    return accountsFile() == "authsync-accounts 1\nx\tA\n";
  })) << accountsFile();
}

// What must hold: after a reconnection to a broker that kept the service's
// session, the topic's retained event is not handed over again: the
// subscription lives in the session, and is not made anew.
TEST_F(KickTest, ARetainedEventIsNotHandledAgainAfterAReconnection) {
  broker_.reset();
  broker_ = std::make_unique<testing::MosquittoBroker>(
      testing::MosquittoBroker::Options{.host = kHost,
                                        .port = kBrokerPort,
                                        .persistence = true,
                                        .log_file = broker_log_.path()});
  auto& service = start();
  {
    testing::MqttPeer publisher(kHost, kBrokerPort, "management-service");
    publisher.publish(kTopic, R"({"name":"nobody","mac":[],"seq":"retained"})",
                      1, /*retain=*/true);
    ASSERT_TRUE(publisher.awaitPublished(10s));
  }
  ASSERT_TRUE(service.awaitLine(R"("seq":"retained")", 20s))
      << service.output();

  // The broker stops as its service manager would stop it, keeping the
  // session, and comes back. Not a wait for a signal: the service judges a
  // connection by how long it lasted (3 s in the test executable).
  std::this_thread::sleep_until(connected_at_ + 3100ms);
  broker_->stop();
  broker_->start();
  ASSERT_TRUE(service.awaitLines("[mqtt][200]Connected", 2, 30s))
      << service.output();
  publish(R"({"name":"nobody","mac":[],"seq":"after"})");
  ASSERT_TRUE(service.awaitLine(R"("seq":"after")", 20s)) << service.output();

  EXPECT_EQ(service.countLines(R"("seq":"retained")"), 1u) << service.output();
  // A session kept: no catch-up pull either.
  EXPECT_EQ(management_->requests().size(), 1u);
}

}  // namespace
}  // namespace authsync
