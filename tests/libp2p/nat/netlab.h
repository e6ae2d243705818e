// Small networks of namespaces for NAT tests: each Netns is a network namespace
// held by a child process that dies with the test, joined by veth pairs. Only
// root can build them; Available() says why not when it cannot.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velkaris::netlab {

// Empty when namespaces, veth pairs and the tools the tests run can be had here;
// otherwise the reason they cannot.
std::string Unavailable(const std::vector<std::string>& tools);

class Netns {
 public:
  Netns();  // lo up
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool Ok() const { return holder > 0 && fd >= 0; }
  pid_t Pid() const { return holder; }
  // Runs a command line inside (sh -c); its exit status.
  int Sh(const std::string& cmd) const;
  // Runs `fn` on a thread that lives in this namespace; sockets and threads it
  // creates stay here.
  void Run(const std::function<void()>& fn) const;
  // Starts a long-lived program inside, output to `log`; ended by the returned
  // handle (SIGTERM, then waited for).
  struct Process {
    pid_t pid = -1;
    ~Process();
  };
  std::unique_ptr<Process> Spawn(const std::vector<std::string>& argv, const std::string& log) const;

 private:
  pid_t holder = -1;
  int fd = -1;
};

// A veth pair between two namespaces, each end named and addressed ("10.0.0.1/24").
bool Link(const Netns& a, const std::string& aName, const std::string& aAddr, const Netns& b,
          const std::string& bName, const std::string& bAddr);

// Two homes, each a LAN behind its own NAT router (nftables masquerade,
// unsolicited inbound dropped), and a public namespace between the routers:
//
//   lanA 10.1.0.2 ── [routerA] wan 198.18.1.2 ── 198.18.1.1 [pub] 198.18.2.1 ── wan 198.18.2.2 [routerB] ── lanB 10.2.0.2
//
// Router A keeps source ports (endpoint-independent mapping); router B does
// too unless it is symmetric, picking a random port per destination.
struct TwoHomes {
  Netns pub, routerA, routerB, lanA, lanB;
  // Empty when it was built, otherwise what failed.
  std::string Build(bool symmetricB, const std::string& dir);
};

}  // namespace velkaris::netlab
