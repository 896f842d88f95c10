// The router's web management interface, played on loopback: the admin
// login handing out "sess_key" cookies, and the router call with the
// online-host listing ("monitor_lanip"), the authenticated-user and session
// listings ("ppp_online") and the kick. Tests script its answers; the demo
// and benchmarks use its simulated behaviour. Safe for concurrent use.
#ifndef AUTHSYNC_TESTING_FAKE_ROUTER_H_
#define AUTHSYNC_TESTING_FAKE_ROUTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "testing/local_server.h"

namespace authsync::testing {

struct LanHost {
  std::string mac;
  std::string ip;  // empty: the row has no "ip_addr"
};

struct PortalSession {
  int64_t id = 0;
  std::string username;
  std::string mac;
  std::string ip;
};

class FakeRouter {
 public:
  explicit FakeRouter(std::string host = "127.0.0.1", int port = 0);
  // Stops the server before the state its handlers use goes.
  ~FakeRouter() { server_.stop(); }

  // The base URL, as NAS_HTTP_ENDPOINT gives it.
  std::string endpoint() const { return server_.url(); }
  LocalHttpServer& server() { return server_; }

  // What the router knows.
  void setOnlineHosts(std::vector<LanHost> hosts);
  void setSessions(std::vector<PortalSession> sessions);
  // A portal login: the device gets a session (as a real portal tells its
  // router), unless it has one.
  void authenticate(const std::string& username, const std::string& mac,
                    const std::string& ip);
  std::vector<PortalSession> sessions() const;
  std::vector<int64_t> kicked() const;

  // Scripted answers.
  struct LoginAnswer {
    int status = 200;
    std::string body = R"({"Result":10000,"ErrMsg":""})";
    // Set-Cookie values; "$KEY" stands for a fresh session key.
    std::vector<std::string> cookies = {"sess_key=$KEY; path=/; HttpOnly"};
  };
  void setLoginAnswer(LoginAnswer answer);
  // The next `count` calls are answered with the expired-key code, and the
  // key is dropped; -1: every call, for ever.
  void expireKeys(int count);
  // Every call is answered with this status and body instead.
  void setCallAnswer(std::optional<std::pair<int, std::string>> answer);
  // Calls (not logins) get no answer until release() or the end.
  void hangCalls(bool on);
  // false: listings are sent uncompressed even to a client that asks for
  // gzip (long runs, where compressing them would cost the most).
  void compressListings(bool on);
  // Sees every call first, with its index (0, 1, ...) and body; returning
  // true means it has answered. For answers nothing else here gives.
  using CallHook = std::function<bool(int index, const std::string& body,
                                      httplib::Response& response)>;
  void setCallHook(CallHook hook);
  // Sees every request (login or call) with its path as soon as its header
  // block is read, before it is routed, recorded or answered.
  using ArrivalHook = std::function<void(const std::string& path)>;
  void setArrivalHook(ArrivalHook hook);

  std::vector<RecordedRequest> logins() const;
  std::vector<RecordedRequest> calls() const;
  // The key handed out by the latest login.
  std::string currentKey() const;

 private:
  void onLogin(const httplib::Request& request, httplib::Response& response);
  void onCall(const httplib::Request& request, httplib::Response& response);

  LocalHttpServer server_;
  mutable std::mutex mu_;
  std::vector<LanHost> hosts_;  // guarded by mu_
  // The listings' answers, built when first asked for after a change.
  std::string hosts_body_;                                  // guarded by mu_
  std::string sessions_body_;                               // guarded by mu_
  bool compress_ = true;                                    // guarded by mu_
  std::vector<PortalSession> sessions_;                     // guarded by mu_
  std::unordered_multiset<std::string> session_macs_;       // guarded by mu_
  std::vector<int64_t> kicked_;                             // guarded by mu_
  int64_t next_session_id_ = 1000;                          // guarded by mu_
  LoginAnswer login_answer_;                                // guarded by mu_
  int expire_ = 0;                                          // guarded by mu_
  std::optional<std::pair<int, std::string>> call_answer_;  // guarded by mu_
  bool hang_ = false;                                       // guarded by mu_
  CallHook hook_;                                           // guarded by mu_
  std::shared_ptr<const ArrivalHook> arrival_hook_;         // guarded by mu_
  int calls_ = 0;                                           // guarded by mu_
  int logins_ = 0;                                          // guarded by mu_
  std::string key_;                                         // guarded by mu_
};

// {"Result":30000,"ErrMsg":"","Data":{"total":N,"data":[rows...]}}
std::string listingJson(const std::vector<std::string>& rows);

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_FAKE_ROUTER_H_
