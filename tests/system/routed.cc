/*
 * Builds the links by forking a child that unshares a network namespace and then blocks, so the
 * namespace has a live process behind it. LinkNetns reaches it through that child's pid, while
 * EnterNetns switches threads through the descriptor the parent opened.
 */
#include "system/routed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace velkaris::systest {

namespace {
int run(const std::string& cmd) { return std::system(cmd.c_str()); }
}  // namespace

// Uses thread-self because setns moves one thread, not the whole process; the caller owns the
// descriptor.
int CurrentNetns() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

Netns::Netns() {
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
  pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(hold[0], &c, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  holdFd = hold[1];
  char ok = 0;
  // The byte arrives only after unshare, so the path opened here names the new namespace, not the
  // inherited one.
  if (::read(ready[0], &ok, 1) == 1 && ok == 1)
    fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ::close(ready[0]);
}

Netns::~Netns() {
  // Closing comes first: it ends the child's read, without which waitpid would block.
  if (holdFd >= 0) ::close(holdFd);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (fd >= 0) ::close(fd);
}

EnterNetns::EnterNetns(int ns, int home) : home(home) { EXPECT_EQ(::setns(ns, CLONE_NEWNET), 0); }
EnterNetns::~EnterNetns() { EXPECT_EQ(::setns(home, CLONE_NEWNET), 0); }

bool LinkNetns(const Netns& ns, int n, const std::string& prefix, const std::string& ifPrefix,
               std::string& gateway) {
  if (!ns.ok()) return false;
  gateway = prefix + "." + std::to_string(n) + ".1";
  const std::string self = prefix + "." + std::to_string(n) + ".2";
  const std::string out = ifPrefix + std::to_string(n);
  return run("ip link add " + out + " type veth peer name eth0 netns " + std::to_string(ns.pid)) == 0 &&
         run("ip addr add " + gateway + "/24 dev " + out + " && ip link set " + out + " up") == 0 &&
         run("nsenter -t " + std::to_string(ns.pid) + " -n sh -c 'ip link set lo up && ip addr add " + self +
             "/24 dev eth0 && ip link set eth0 up && ip route add default via " + gateway + "'") == 0;
}

}  // namespace velkaris::systest
