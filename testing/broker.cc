#include "testing/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/sockets.h"
#include "testing/spawn.h"

namespace authsync::testing {

MosquittoBroker::MosquittoBroker(Options options)
    : options_(std::move(options)) {
  if (options_.port == 0) options_.port = unusedPort(options_.host);
  char folder[] = "/tmp/authsync-broker-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = folder;
  std::ofstream conf(folder_ + "/mosquitto.conf");
  conf << "user root\n"
       << "persistence false\n"
       << "log_dest none\n"
       << "listener " << options_.port << " " << options_.host << "\n";
  if (options_.username.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    const std::string passwords = folder_ + "/passwords";
    const pid_t pid = spawnChild({"mosquitto_passwd", "-b", "-c", passwords,
                                  options_.username, options_.password},
                                 {});
    int status = 0;
    waitpid(pid, &status, 0);
    conf << "allow_anonymous false\n"
         << "password_file " << passwords << "\n";
  }
  conf.close();
  start();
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

void MosquittoBroker::start() {
  for (int tries = 0; tries < 3 && pid_ <= 0; ++tries) {
    pid_ = spawnChild({"mosquitto", "-c", folder_ + "/mosquitto.conf"}, {});
    for (int i = 0; i < 200; ++i) {
      if (accepts(options_.host, options_.port)) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // it could not bind yet: the old socket lingers
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  if (pid_ <= 0) throw std::runtime_error("mosquitto did not start");
}

}  // namespace authsync::testing
