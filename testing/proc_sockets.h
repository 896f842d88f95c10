// The TCP sockets of the network namespace as /proc shows them, for tests
// that must know what a process, theirs or a child, has done with its
// sockets: which of them listen, and which connections a server has taken
// from the kernel's backlog. IPv4 only; every function is safe to call from
// any thread.
//
//   const auto mine = testing::listeningSockets(pid);
//   if (std::ranges::count(mine, testing::procAddress(host, port))) ...
#ifndef AUTHSYNC_TESTING_PROC_SOCKETS_H_
#define AUTHSYNC_TESTING_PROC_SOCKETS_H_

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace authsync::testing {

// The kernel's TCP states that tests look for.
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;

// One row of /proc/<pid>/net/tcp (or tcp6).
struct TcpRow {
  std::string local;   // "0100007F:1F90": the address's bytes in host order
  std::string remote;  // the same for the other end
  int state = 0;       // kTcpEstablished, kTcpListen, ...
  // 0 for a connection still in a listener's backlog, not yet accepted.
  unsigned long inode = 0;
};

// `host`:`port` as /proc writes an IPv4 address and port.
std::string procAddress(const std::string& host, int port);

// The TCP sockets of the network namespace of `pid` (0: this process).
std::vector<TcpRow> tcpRows(pid_t pid = 0);

// The inodes of the sockets that `pid` (0: this process) holds.
std::set<unsigned long> socketInodes(pid_t pid = 0);

// The local addresses of the TCP sockets that `pid` holds in the listen
// state, as procAddress() writes them.
std::vector<std::string> listeningSockets(pid_t pid);

// The connections to `host`:`port` that the server listening there has
// taken from its backlog (accepted) and not closed.
size_t acceptedConnections(const std::string& host, int port);

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_PROC_SOCKETS_H_
