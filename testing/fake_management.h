// The management service's HTTP API, played on loopback over HTTP, or over
// HTTPS with a certificate the test chooses: GET /callback/client answers
// with whatever the test sets. Safe for concurrent use.
#ifndef AUTHSYNC_TESTING_FAKE_MANAGEMENT_H_
#define AUTHSYNC_TESTING_FAKE_MANAGEMENT_H_

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/local_server.h"

namespace authsync::testing {

struct Account {
  std::string name;
  std::string password;
  std::string expired_at;
  std::vector<std::string> macs;
};

// {"code":200,"msg":"ok","data":[...]} for `accounts`.
std::string deviceListJson(const std::vector<Account>& accounts);
// One account element, as a device list and a device event carry it.
std::string accountJson(const Account& account);

class FakeManagement {
 public:
  explicit FakeManagement(std::string host = "127.0.0.1", int port = 0);
  // The same over HTTPS, presenting `identity`. An idle connection is kept
  // open for `keep_alive`: a service replaced while a client keeps a
  // connection to it idle waits that long.
  FakeManagement(std::string host, int port, const TlsIdentity& identity,
                 std::chrono::seconds keep_alive = std::chrono::seconds(5));
  // Stops the server before the state its handlers use goes.
  ~FakeManagement() { server_.stop(); }

  std::string baseUrl() const { return server_.url(); }
  LocalHttpServer& server() { return server_; }

  // The next answers: this status and body.
  void answer(int status, std::string body,
              std::string content_type = "application/json");
  void answerList(const std::vector<Account>& accounts) {
    answer(200, deviceListJson(accounts));
  }
  // The next requests get no answer until release() or the end.
  void hang(bool on);
  void release() { server_.release(); }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // Installs the list handler and starts the server.
  void serveList();

  LocalHttpServer server_;
  std::mutex mu_;
  int status_ = 200;                                // guarded by mu_
  std::string body_ = R"({"code":200,"data":[]})";  // guarded by mu_
  std::string content_type_ = "application/json";   // guarded by mu_
  bool hang_ = false;                               // guarded by mu_
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_FAKE_MANAGEMENT_H_
