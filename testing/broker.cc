#include "testing/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "testing/eventually.h"
#include "testing/proc_sockets.h"
#include "testing/sockets.h"
#include "testing/spawn.h"

namespace authsync::testing {

MosquittoBroker::MosquittoBroker(Options options)
    : options_(std::move(options)) {
  const bool any_port = options_.port == 0;
  if (any_port) options_.port = unusedPort(options_.host);
  char folder[] = "/tmp/authsync-broker-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = folder;
  if (!options_.username.empty()) {
    const pid_t pid =
        spawnChild({"mosquitto_passwd", "-b", "-c", folder_ + "/passwords",
                    options_.username, options_.password},
                   {});
    int status = 0;
    // The password file has to be complete before mosquitto, started below, reads it.
    waitpid(pid, &status, 0);
  }
  writeConfig();
  // A free port can be taken by another test's broker between the look-up
  // and the bind; until anyone knows the port, a taken one is swapped.
  for (int tries = 0; any_port && tries < 5; ++tries) {
    if (startOnce()) return;
    options_.port = unusedPort(options_.host);
    // The port is part of the configuration, so the file is rewritten before the next try.
    writeConfig();
  }
  // Reached directly when the caller fixed the port, since the loop above is then skipped, or
  // after five failed picks.
  start();
}

void MosquittoBroker::writeConfig() const {
  std::ofstream conf(folder_ + "/mosquitto.conf");
  conf << "user root\n"
       << "max_queued_messages " << options_.max_queued_messages << "\n"
       << "listener " << options_.port << " " << options_.host << "\n";
  if (options_.log_file.empty()) {
    conf << "log_dest none\n";
  } else {
    conf << "log_dest file " << options_.log_file << "\n"
         << "log_type all\n";
  }
  if (!options_.tls_certificate_pem.empty()) {
    std::ofstream(folder_ + "/broker.pem") << options_.tls_certificate_pem;
    std::ofstream(folder_ + "/broker.key") << options_.tls_key_pem;
    conf << "certfile " << folder_ << "/broker.pem\n"
         << "keyfile " << folder_ << "/broker.key\n"
         << "tls_version tlsv1.2\n";
    if (!options_.client_ca_pem.empty()) {
      std::ofstream(folder_ + "/clients.pem") << options_.client_ca_pem;
      conf << "cafile " << folder_ << "/clients.pem\n"
           << "require_certificate true\n";
    }
  }
  if (options_.persistence) {
    conf << "persistence true\n"
         << "persistence_location " << folder_ << "/\n";
  } else {
    conf << "persistence false\n";
  }
  if (!options_.acl.empty()) {
    std::ofstream(folder_ + "/acl") << options_.acl;
    conf << "acl_file " << folder_ << "/acl\n";
  }
  if (options_.username.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\n"
         << "password_file " << folder_ << "/passwords\n";
  }
}

MosquittoBroker::~MosquittoBroker() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void MosquittoBroker::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void MosquittoBroker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waiting for the exit lets the broker finish saving before a following start() reads the
  // folder.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool MosquittoBroker::startOnce() {
  pid_ = spawnChild({"mosquitto", "-c", folder_ + "/mosquitto.conf"}, {});
  // The broker is up once its own process holds a socket listening on the
  // address (whoever else accepts there, it is not ours); it has failed
  // when it has ended, as it does when it cannot bind.
  const std::string address = procAddress(options_.host, options_.port);
  bool ended = false;
  const bool settled = eventually(
      [&] {
        int status = 0;
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (ended) return true;
        const auto listening = listeningSockets(pid_);
        return std::find(listening.begin(), listening.end(), address) !=
               listening.end();
      },
      std::chrono::seconds(10));
  if (settled && !ended) return true;
  if (!ended) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return false;
}

void MosquittoBroker::start() {
  for (int tries = 0; tries < 3 && pid_ <= 0; ++tries) {
    if (startOnce()) return;
    // Another process still listens on the address (a broker of a test
    // before, on its way out): tried again once it has let go.
    const std::string address = procAddress(options_.host, options_.port);
    (void)eventually(
        [&] {
          for (const TcpRow& row : tcpRows()) {
            if (row.local == address && row.state == kTcpListen) return false;
          }
          return true;
        },
        std::chrono::seconds(10));
  }
  if (pid_ <= 0) throw std::runtime_error("mosquitto did not start");
}

}  // namespace authsync::testing
