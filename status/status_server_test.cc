// The status server over real sockets on loopback, with a registry and
// stats of the test's own.
#include "status/status_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/tunables.h"
#include "testing/captured_log.h"
#include "testing/sockets.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";

// This process's threads, from /proc.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

class StatusServerTest : public ::testing::Test {
 protected:
  StatusServerTest()
      : clock_(std::chrono::sys_days(std::chrono::year(2026) /
                                     std::chrono::month(3) /
                                     std::chrono::day(1))),
        stats_(clock_),
        db_(clock_, {.start_sweeper = false, .stats = &stats_}) {
    std::string error;
    server_ = StatusServer::listen({.host = kHost, .port = 0},
                                   {stats_, db_, clock_}, &error);
    EXPECT_TRUE(server_) << error;
  }

  httplib::Client client() {
    httplib::Client c(kHost, server_->port());
    c.set_read_timeout(30s);
    return c;
  }

  void put(Device device) {
    device.Password = "canary-password";
    if (device.ExpiredAt.empty()) device.ExpiredAt = "2099-01-01 00:00:00";
    ASSERT_EQ(db_.updateRegistry(
                  [&](RegistryTx& tx) { return tx.putDevice(device); }),
              RegistryStatus::kOk);
  }

  ManualClock clock_;
  Stats stats_;
  DeviceRegistry db_;
  std::unique_ptr<StatusServer> server_;
};

TEST_F(StatusServerTest, DeviceAnswers) {
  put({.Auth = true,
       .Online = true,
       .Name = "alice",
       .IP = "10.0.0.1",
       .Mac = "aa:01"});
  put({.Name = "bob", .Mac = "aa:02"});
  put({.Name = "odd", .Mac = "a/b?c d"});
  // Expires 8 hours before the clock's start: lives as long again, then goes.
  put({.Name = "old", .Mac = "aa:03", .ExpiredAt = "2026-03-01 00:00:00"});
  stats_.recordPortalLogin("aa:01", LastLogin::Result::kAnswered);
  clock_.advance(9h);

  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/devices/aa%3A01", 200,
       R"({"mac":"aa:01","name":"alice","expired_at":"2099-01-01 00:00:00",)"
       R"("online":true,"auth":true,"ip":"10.0.0.1","last_login":)"
       R"({"time":"2026-03-01T00:00:00Z","result":"answered"}})"},
      {"/devices/aa:02", 200,
       R"({"mac":"aa:02","name":"bob","expired_at":"2099-01-01 00:00:00",)"
       R"("online":false,"auth":false,"ip":""})"},
      {"/devices/a%2Fb%3Fc%20d", 200,
       R"({"mac":"a/b?c d","name":"odd","expired_at":"2099-01-01 00:00:00",)"
       R"("online":false,"auth":false,"ip":""})"},
      {"/devices/AA%3A01", 404, R"({"error":"not registered"})"},
      {"/devices/aa%3A03", 404, R"({"error":"not registered"})"},
      {"/devices/", 404, R"({"error":"not registered"})"},
  };
  httplib::Client c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    const auto got = c.Get(test.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, test.status);
    EXPECT_EQ(got->body, test.body);
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_EQ(c.Get("/devices")->status, 404);
  EXPECT_EQ(c.Get("/nothing")->status, 404);
}

// A long transaction holds the registry: the device answer gives up with
// 503 after its time limit, while /metrics and /healthz, which never take
// the registry lock, answer at once.
TEST_F(StatusServerTest, LongTransactionGivesDevice503AndLeavesTheRest) {
  put({.Name = "alice", .Mac = "aa:01"});
  std::promise<void> holding;
  std::promise<void> release;
  std::thread transaction([&] {
    (void)db_.updateRegistry([&](RegistryTx&) {
      holding.set_value();
      release.get_future().wait();
      return RegistryStatus::kOk;
    });
  });
  holding.get_future().wait();
  httplib::Client c = client();
  const auto busy = c.Get("/devices/aa:01");
  const auto metrics = c.Get("/metrics");
  const auto health = c.Get("/healthz");
  release.set_value();
  transaction.join();

  ASSERT_TRUE(busy && metrics && health);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"registry busy"})");
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("\nauthsync_devices 1\n"), std::string::npos);
  EXPECT_EQ(metrics->get_header_value("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(health->status, 503);  // never synced, broker not connected
  EXPECT_EQ(c.Get("/devices/aa:01")->status, 200);
}

// Connections that send nothing take the pool's few threads and fill its
// queue; the rest wait in the kernel. The server makes no thread for them,
// holds a bounded number of descriptors, and answers again once they go.
TEST_F(StatusServerTest, IdleConnectionsAreBounded) {
  const int threads_before = threadCount();
  {
    std::vector<std::unique_ptr<testing::IdleConnection>> idle;
    // A few at a time, so that the kernel's small backlog takes each and
    // the listener could accept them all if it did not stop.
    for (int i = 0; i < 200; ++i) {
      idle.push_back(
          std::make_unique<testing::IdleConnection>(kHost, server_->port()));
      if (i % 4 == 3) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(threadCount(), threads_before);
    size_t fds = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++fds;
    }
    // Ours (200), and the server's: the served, the queued, the listener's.
    EXPECT_LE(fds, 200 + tunables::kStatusThreads +
                       tunables::kStatusQueuedConnections + 20);
  }
  httplib::Client c = client();
  c.set_read_timeout(60s);
  const auto got = c.Get("/healthz");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503);
}

TEST_F(StatusServerTest, AddressInUseIsOneLine) {
  int port = 0;
  const int taken = testing::listenTcp(kHost, 0, &port);
  testing::CapturedLog log(clock_);
  const auto second =
      startStatusServer(std::string(kHost) + ":" + std::to_string(port),
                        {stats_, db_, clock_}, log);
  close(taken);
  EXPECT_FALSE(second);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "[local][500]Status Listen Error: cannot listen on 127.0.0.1 "
                "port " +
                std::to_string(port) + ": Address already in use"});
  // Nor does a second service on the address of the first: it would take
  // half of the first one's connections.
  testing::CapturedLog again(clock_);
  EXPECT_FALSE(startStatusServer(
      std::string(kHost) + ":" + std::to_string(server_->port()),
      {stats_, db_, clock_}, again));
  EXPECT_EQ(again.messages(),
            std::vector<std::string>{
                "[local][500]Status Listen Error: cannot listen on 127.0.0.1 "
                "port " +
                std::to_string(server_->port()) + ": Address already in use"});
  testing::CapturedLog bad(clock_);
  EXPECT_FALSE(startStatusServer("localhost:9464", {stats_, db_, clock_}, bad));
  ASSERT_EQ(bad.messages().size(), 1u);
  EXPECT_TRUE(bad.messages()[0].starts_with(
      "[local][500]Status Listen Error: the host in \"localhost:9464\""))
      << bad.messages()[0];
}

}  // namespace
}  // namespace authsync
