/*
 * Builds throwaway IPv4 networks from Linux network namespaces by running unshare, nsenter, ip,
 * sysctl and nft as child processes. A Netns starts a sleeping holder process whose /proc entry
 * names the namespace; Sh and Spawn enter by that entry, Run by a descriptor opened on it. Link
 * joins two namespaces with a veth pair, and TwoHomes::Build puts five of them together: links
 * first, then forwarding, routes and firewall rules. Setup failures come back as a string, a
 * false, or an Ok() that is false.
 */
#include "netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace velkaris::netlab {

namespace {

// Tells namespaces apart: two /proc ns paths with the same inode are the same namespace. 0 means
// the path could not be read.
ino_t NsInode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// fork + exec with the child ended when the test process ends.
pid_t SpawnArgv(const std::vector<std::string>& argv, const std::string& log) {
  // The array is built before the fork, because a child forked from a threaded process should not
  // allocate before exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come; a changed parent
  // pid shows that case.
  if (::getppid() != parent) ::_exit(127);
  int out = ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  int in = ::open("/dev/null", O_RDONLY);
  if (in >= 0) ::dup2(in, 0);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

std::string Unavailable(const std::vector<std::string>& tools) {
  if (::geteuid() != 0) return "building network namespaces needs root";
  for (const auto& t : tools)
    if (std::system(("command -v " + t + " >/dev/null 2>&1").c_str()) != 0) return t + " is not installed";
  // Tried for real rather than deduced from versions; both namespaces and the probe table vanish
  // on return.
  Netns a, b;
  if (!a.Ok() || !b.Ok()) return "no new network namespace can be made here";
  if (!Link(a, "t0", "192.0.2.1/30", b, "t1", "192.0.2.2/30")) return "no veth pair can be made here";
  if (a.Sh("nft add table inet probe") != 0) return "nftables does not work in a new namespace here";
  return "";
}

Netns::Netns() {
  // `unshare -n` execs sleep in the same process, inside its new namespace.
  holder = SpawnArgv({"unshare", "-n", "sleep", "infinity"}, "");
  if (holder <= 0) return;
  const ino_t own = NsInode("/proc/self/ns/net");
  const std::string path = "/proc/" + std::to_string(holder) + "/ns/net";
  // Up to 2000 polls of 5 ms, about ten seconds. Until unshare has done its work the child still
  // shows our own inode.
  for (int i = 0; i < 2000; ++i) {
    ino_t ino = NsInode(path);
    if (ino != 0 && ino != own) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    }
    int st;
    // The child ended early and is now reaped, so the destructor must not signal its old pid.
    if (::waitpid(holder, &st, WNOHANG) == holder) {
      holder = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd >= 0) Sh("ip link set lo up");
}

Netns::~Netns() {
  if (fd >= 0) ::close(fd);
  if (holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

int Netns::Sh(const std::string& cmd) const {
  // `cmd` stands between single quotes, so it must not contain one itself.
  std::string line = "nsenter --net=/proc/" + std::to_string(holder) + "/ns/net sh -c '" + cmd + "' >/dev/null 2>&1";
  int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void Netns::Run(const std::function<void()>& fn) const {
  // setns moves only the calling thread, hence a thread of its own; the test's thread stays where
  // it was.
  std::thread t([&] {
    if (::setns(fd, CLONE_NEWNET) != 0) std::abort();
    fn();
  });
  t.join();
}

std::unique_ptr<Netns::Process> Netns::Spawn(const std::vector<std::string>& argv, const std::string& log) const {
  std::vector<std::string> full = {"nsenter", "--net=/proc/" + std::to_string(holder) + "/ns/net"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto p = std::make_unique<Process>();
  p->pid = SpawnArgv(full, log);
  return p;
}

Netns::Process::~Process() {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 400 waits of 10 ms give the program about four seconds before SIGKILL.
  for (int i = 0; i < 400; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool Link(const Netns& a, const std::string& aName, const std::string& aAddr, const Netns& b,
          const std::string& bName, const std::string& bAddr) {
  // both ends are made straight inside their namespaces, so parallel tests never
  // meet over a name in the namespace they share
  std::string cmd = "ip link add " + aName + " netns " + std::to_string(a.Pid()) + " type veth peer name " + bName +
                    " netns " + std::to_string(b.Pid()) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  return a.Sh("ip addr add " + aAddr + " dev " + aName + " && ip link set " + aName + " up") == 0 &&
         b.Sh("ip addr add " + bAddr + " dev " + bName + " && ip link set " + bName + " up") == 0;
}

namespace {

std::string routerRules(bool randomPorts) {
  return std::string(
             "table inet home {\n"
             " chain input { type filter hook input priority 0; policy accept;\n"
             "  iifname \"wan\" ct state established,related accept\n  iifname \"wan\" drop\n }\n"
             " chain forward { type filter hook forward priority 0; policy drop;\n"
             "  ct state established,related accept\n  iifname \"lan\" accept\n }\n"
             " chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
             "  oifname \"wan\" masquerade") +
         (randomPorts ? " fully-random" : "") + "\n }\n}\n";
}

}  // namespace

std::string TwoHomes::Build(bool symmetricB, const std::string& dir) {
  if (!pub.Ok() || !routerA.Ok() || !routerB.Ok() || !lanA.Ok() || !lanB.Ok()) return "namespaces";
  if (!Link(pub, "r1", "198.18.1.1/24", routerA, "wan", "198.18.1.2/24") ||
      !Link(pub, "r2", "198.18.2.1/24", routerB, "wan", "198.18.2.2/24") ||
      !Link(routerA, "lan", "10.1.0.1/24", lanA, "eth0", "10.1.0.2/24") ||
      !Link(routerB, "lan", "10.2.0.1/24", lanB, "eth0", "10.2.0.2/24"))
    return "links";
  if (pub.Sh("sysctl -qw net.ipv4.ip_forward=1") != 0) return "forwarding";
  struct R {
    const Netns& ns;
    const char* wanGw;
    bool random;
    const char* file;
  };
  // `pub` needs no route to the LANs: masquerading shows it only WAN addresses, which are on its
  // own links.
  for (const R& r : {R{routerA, "198.18.1.1", false, "/a.nft"}, R{routerB, "198.18.2.1", symmetricB, "/b.nft"}}) {
    if (r.ns.Sh("sysctl -qw net.ipv4.ip_forward=1") != 0) return "forwarding";
    if (r.ns.Sh(std::string("ip route add default via ") + r.wanGw) != 0) return "router route";
    // The temporary stream closes at the end of this statement, so the file is complete before nft
    // reads it.
    std::ofstream(dir + r.file) << routerRules(r.random);
    if (r.ns.Sh("nft -f " + dir + r.file) != 0) return "nftables rules";
  }
  if (lanA.Sh("ip route add default via 10.1.0.1") != 0 || lanB.Sh("ip route add default via 10.2.0.1") != 0)
    return "lan routes";
  return "";
}

}  // namespace velkaris::netlab
