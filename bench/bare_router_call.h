// A bare libcurl handle that posts one router call as the service makes it
// (same URL, body, content type and session cookie), keeping its connection
// from one call to the next: the floor the benchmarks set the service's own
// router requests against. Not thread-safe.
#ifndef AUTHSYNC_BENCH_BARE_ROUTER_CALL_H_
#define AUTHSYNC_BENCH_BARE_ROUTER_CALL_H_

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace authsync::bench {

class BareRouterCall {
 public:
  // `body` must outlive the handle.
  BareRouterCall(const std::string& endpoint, std::string_view body)
      : curl_(curl_easy_init()), url_(endpoint + "/Action/call") {
    curl_easy_setopt(curl_.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(body.size()));
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body.data());
    // The service asks for gzip too: the router reads the same head.
    curl_easy_setopt(curl_.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &discard);
  }

  // Sends the call with session key `key`; returns whether the router
  // answered 200 on a connection kept from the call before (the first call
  // opens it: `first`).
  bool send(const std::string& key, bool first) {
    const std::string cookie = "Cookie: sess_key=" + key;
    curl_slist* headers = curl_slist_append(
        nullptr, "Content-Type: application/json; charset=UTF-8");
    headers = curl_slist_append(headers, cookie.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(curl_.get());
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl_.get(), CURLINFO_NUM_CONNECTS, &connects);
    return code == CURLE_OK && status == 200 && (first || connects == 0);
  }

 private:
  static size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
  }

  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  const std::unique_ptr<CURL, Cleanup> curl_;
  const std::string url_;
};

}  // namespace authsync::bench

#endif  // AUTHSYNC_BENCH_BARE_ROUTER_CALL_H_
