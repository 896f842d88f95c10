// The management service's HTTP API, played on loopback: GET
// /callback/client answers with whatever the test sets.
#ifndef AUTHSYNC_TESTING_FAKE_MANAGEMENT_H_
#define AUTHSYNC_TESTING_FAKE_MANAGEMENT_H_

#include <mutex>
#include <string>
#include <vector>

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
  LocalHttpServer server_;
  std::mutex mu_;
  int status_ = 200;                                // guarded by mu_
  std::string body_ = R"({"code":200,"data":[]})";  // guarded by mu_
  std::string content_type_ = "application/json";   // guarded by mu_
  bool hang_ = false;                               // guarded by mu_
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_FAKE_MANAGEMENT_H_
