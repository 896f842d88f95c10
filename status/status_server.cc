#include "status/status_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json_write.h"
#include "common/mutex.h"
#include "common/tunables.h"
#include "status/answers.h"
#include "status/process_figures.h"

namespace authsync {
namespace {

// The threads that serve accepted connections: a fixed number of them, and
// a bounded queue of connections waiting for one. When the queue is full,
// enqueue() waits, so the listener stops accepting and further clients wait
// in the kernel's backlog, holding no descriptor of the service.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  ConnectionPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override NO_THREAD_SAFETY_ANALYSIS {
    {
      std::unique_lock lock(mu_);
      // The predicate runs with mu_ held, which the analysis cannot see.
      cv_.wait(lock, [this] {
        mu_.assertHeld();
        return queue_.size() < max_queued_ || stopping_;
      });
      if (!stopping_) {
        queue_.push_back(std::move(fn));
        cv_.notify_all();
        return;
      }
    }
    fn();  // after shutdown(): served here, so that its socket is closed
  }

  // Serves what is queued, then joins the threads.
  void shutdown() override EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void work() NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] {
          mu_.assertHeld();
          return !queue_.empty() || stopping_;
        });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      cv_.notify_all();
      fn();
    }
  }

  // Constant after construction.
  const size_t max_queued_;
  std::vector<std::thread> threads_;

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

void answerJson(httplib::Response& response, int status,
                const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

std::string errorJson(std::string_view error) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("error");
  w.string(error);
  w.endObject();
  return out;
}

}  // namespace

struct StatusServer::Impl {
  explicit Impl(Sources s) : sources(s) {}

  void route();
  void devices(const httplib::Request& request, httplib::Response& response);

  // Constant after construction.
  const Sources sources;
  int port = 0;

  httplib::Server server;
  std::atomic<bool> pool_ready{false};
  std::atomic<bool> listener_done{false};
  std::thread listener;  // runs the server's accept loop
};

void StatusServer::Impl::route() {
  server.Get("/metrics", [this](const httplib::Request&,
                                httplib::Response& response) {
    response.set_content(metricsText(sources.stats.snapshot(),
                                     readProcessFigures(sources.clock.now())),
                         kMetricsContentType);
  });
  server.Get("/healthz",
             [this](const httplib::Request&, httplib::Response& response) {
               const Answer answer =
                   healthAnswer(sources.stats.snapshot(), sources.clock.now());
               answerJson(response, answer.status, answer.body);
             });
  // The path arrives decoded: %3A is a colon, %2F a slash.
  server.Get(R"(/devices/(.*))", [this](const httplib::Request& request,
                                        httplib::Response& response) {
    devices(request, response);
  });
}

void StatusServer::Impl::devices(const httplib::Request& request,
                                 httplib::Response& response) {
  const std::string mac = request.matches[1];
  std::optional<Device> device;
  const RegistryStatus status = sources.db.tryUpdateRegistry(
      tunables::kDeviceAnswerLockWait, [&](RegistryTx& tx) {
        device = tx.getDevice(mac);
        return RegistryStatus::kOk;
      });
  if (status == RegistryStatus::kBusy) {
    answerJson(response, 503, errorJson("registry busy"));
    return;
  }
  if (!device) {
    answerJson(response, 404, errorJson("not registered"));
    return;
  }
  // Read after the registry is let go: the stats' lock is a leaf.
  answerJson(response, 200, deviceJson(*device, sources.stats.lastLogin(mac)));
}

std::unique_ptr<StatusServer> StatusServer::listen(const ListenAddress& address,
                                                   Sources sources,
                                                   std::string* error) {
  auto impl = std::make_unique<Impl>(sources);
  httplib::Server& server = impl->server;
  Impl* const raw = impl.get();
  server.new_task_queue = [raw] {
    auto* pool = new ConnectionPool(tunables::kStatusThreads,
                                    tunables::kStatusQueuedConnections);
    raw->pool_ready = true;
    return pool;
  };
  server.set_read_timeout(tunables::kStatusReadTimeout);
  server.set_write_timeout(tunables::kStatusWriteTimeout);
  server.set_keep_alive_timeout(tunables::kStatusReadTimeout.count());
  server.set_keep_alive_max_count(tunables::kStatusRequestsPerConnection);
  server.set_payload_max_length(tunables::kStatusMaxBodyBytes);
  // The library's default adds SO_REUSEPORT, with which a second service on
  // the same address would listen too and take half the connections.
  server.set_socket_options([](int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  impl->route();

  // The library reports only that binding failed; errno holds why.
  errno = 0;
  if (address.port == 0) {
    impl->port = server.bind_to_any_port(address.host);
  } else if (server.bind_to_port(address.host, address.port)) {
    impl->port = address.port;
  }
  if (impl->port <= 0) {
    *error = "cannot listen on " + address.host + " port " +
             std::to_string(address.port) + ": " +
             (errno != 0 ? std::generic_category().message(errno)
                         : std::string("unknown error"));
    return nullptr;
  }
  impl->listener = std::thread([raw] {
    raw->server.listen_after_bind();
    raw->listener_done = true;
  });
  // Returns once every thread is there and the accept loop runs (stop()
  // works only then).
  while (!(server.is_running() && raw->pool_ready) && !raw->listener_done) {
    std::this_thread::yield();
  }
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(impl)));
}

StatusServer::StatusServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

StatusServer::~StatusServer() {
  impl_->server.stop();
  impl_->listener.join();
}

int StatusServer::port() const { return impl_->port; }

std::unique_ptr<StatusServer> startStatusServer(std::string_view setting,
                                                StatusServer::Sources sources,
                                                const Logger& log) {
  std::string error;
  std::unique_ptr<StatusServer> server;
  if (const auto address = parseListenAddress(setting, &error)) {
    server = StatusServer::listen(*address, sources, &error);
  }
  if (!server) log.logValue("[local][500]Status Listen Error:", error);
  return server;
}

}  // namespace authsync
