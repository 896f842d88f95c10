#include "testing/proc_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace authsync::testing {
namespace {

std::string procFolder(pid_t pid) {
  return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

}  // namespace

std::string procAddress(const std::string& host, int port) {
  in_addr address{};
  inet_pton(AF_INET, host.c_str(), &address);
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X",
                static_cast<unsigned>(address.s_addr),
                static_cast<unsigned>(port));
  return text;
}

std::vector<TcpRow> tcpRows(pid_t pid) {
  std::vector<TcpRow> rows;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(procFolder(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, state, queues, timer, retransmits, uid, timeout;
      TcpRow row;
      fields >> slot >> row.local >> row.remote >> state >> queues >> timer >>
          retransmits >> uid >> timeout >> row.inode;
      if (fields.fail()) continue;
      row.state = std::stoi(state, nullptr, 16);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string folder = procFolder(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return inodes;
  while (const dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<size_t>(n));
    if (text.starts_with("socket:[")) {
      inodes.insert(std::stoul(text.substr(8, text.size() - 9)));
    }
  }
  closedir(dir);
  return inodes;
}

std::vector<std::string> listeningSockets(pid_t pid) {
  const std::set<unsigned long> mine = socketInodes(pid);
  std::vector<std::string> out;
  for (const TcpRow& row : tcpRows(pid)) {
    if (row.state == kTcpListen && mine.contains(row.inode)) {
      out.push_back(row.local);
    }
  }
  return out;
}

size_t acceptedConnections(const std::string& host, int port) {
  const std::string local = procAddress(host, port);
  size_t accepted = 0;
  for (const TcpRow& row : tcpRows()) {
    accepted +=
        row.local == local && row.state == kTcpEstablished && row.inode != 0;
  }
  return accepted;
}

}  // namespace authsync::testing
