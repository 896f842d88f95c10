#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/text.h"
#include "common/tunables.h"

namespace authsync {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  HttpResponse response;
  // The header block of the latest answer is complete.
  bool headers_done = false;
  // The latest answer is a redirect that libcurl goes on to follow.
  bool redirecting = false;
  long latest_status = 0;
  bool has_location = false;
  bool too_large = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    // A new answer: of a redirect, after a 1xx, or the final one.
    t->response.set_cookies.clear();
    t->headers_done = false;
    t->redirecting = false;
    t->has_location = false;
    const size_t space = line.find(' ');
    t->latest_status = space == std::string_view::npos
                           ? 0
                           : std::atol(line.data() + space + 1);
  } else if (trimBlanks(line).empty()) {
    t->headers_done = true;
    t->redirecting =
        t->has_location && t->latest_status >= 300 && t->latest_status < 400;
  } else if (startsWithNoCase(line, "set-cookie:")) {
    t->response.set_cookies.emplace_back(trimBlanks(line.substr(11)));
  } else if (startsWithNoCase(line, "location:")) {
    t->has_location = true;
  } else if (startsWithNoCase(line, "content-length:")) {
    // A hint only (a gzip body grows when decoded); saves regrowing.
    const size_t length = std::strtoull(line.data() + 15, nullptr, 10);
    t->response.body.reserve(std::min(length, tunables::kMaxBodyBytes));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response.body.size() + n > tunables::kMaxBodyBytes) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// The URL without its query and fragment, for error texts.
std::string withoutQuery(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string methodWord(std::string_view method) {
  return method == "POST" ? "Post" : "Get";
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

HttpSettings httpSettingsFromEnvironment(EnvLookup lookup) {
  const auto read = [&](const char* name) {
    const char* value = lookup(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  return {.ca_file = read("SSL_CERT_FILE"), .ca_dir = read("SSL_CERT_DIR")};
}

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

HttpClient::~HttpClient() {
  MutexLock lock(&mu_);
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
  idle_.clear();
  // curl_global_cleanup() is left out: other clients may still be alive.
}

void* HttpClient::checkout() {
  {
    MutexLock lock(&mu_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpClient::giveBack(void* handle) {
  {
    MutexLock lock(&mu_);
    if (idle_.size() < tunables::kIdleHttpHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpOutcome HttpClient::send(const HttpRequest& request) {
  HttpOutcome outcome;
  const std::string prefix =
      methodWord(request.method) + " \"" + withoutQuery(request.url) + "\": ";

  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(),
                              0) != CURLUE_OK) {
    outcome.error = HttpOutcome::Error::kBadUrl;
    outcome.description = prefix + "invalid URL";
    return outcome;
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderValue(name) || !validHeaderValue(value)) {
      curl_slist_free_all(list);
      outcome.error = HttpOutcome::Error::kNoResponse;
      outcome.description = prefix + "invalid value of header " + name;
      return outcome;
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  CURL* curl = static_cast<CURL*>(checkout());
  if (curl == nullptr) {
    outcome.error = HttpOutcome::Error::kNoResponse;
    outcome.description = prefix + "out of memory";
    return outcome;
  }
  curl_easy_reset(curl);  // keeps the handle's idle connections
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, tunables::kMaxRequestsPerChain - 1);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(tunables::kConnectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "authsync/1");
  // libcurl reads its own built-in root store, never OpenSSL's variables.
  if (!settings_.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
  }
  if (!settings_.ca_dir.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, settings_.ca_dir.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // The handle must not keep pointers into this call's data.
  curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  giveBack(curl);

  if (code == CURLE_OK) {
    outcome.response = std::move(transfer.response);
    return outcome;
  }
  std::string cause =
      error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  if (transfer.too_large) cause = "answer larger than the size limit";
  // The query may hold secrets; a cause that quotes the URL loses it.
  if (const size_t query = request.url.find('?'); query != std::string::npos) {
    const std::string secret = request.url.substr(query);
    for (size_t at; (at = cause.find(secret)) != std::string::npos;) {
      cause.erase(at, secret.size());
    }
  }
  outcome.description = prefix + cause;
  if (transfer.headers_done && !transfer.redirecting) {
    // The answer arrived and its body was cut short: the part read is used.
    outcome.response = std::move(transfer.response);
    outcome.response.truncated = true;
    return outcome;
  }
  outcome.error = HttpOutcome::Error::kNoResponse;
  return outcome;
}

}  // namespace authsync
