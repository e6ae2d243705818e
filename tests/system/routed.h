// Devices on links of their own: each network namespace is joined to the test's
// namespace by a veth pair, and the test's namespace routes unicast between them
// but forwards no multicast, so local discovery never crosses from one device to
// another.
#pragma once

#include <sys/types.h>

#include <string>

namespace velkaris::systest {

// The calling thread's network namespace, for coming back to it.
int CurrentNetns();

// A fresh network namespace, kept alive by a child that waits in it.
class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return fd >= 0; }
  pid_t pid = -1;
  int fd = -1;

 private:
  int holdFd = -1;
};

// While alive, the calling thread (and what it forks or connects) is in `ns`.
class EnterNetns {
 public:
  EnterNetns(int ns, int home);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;

 private:
  int home;
};

// Link `n`: our end `<prefix>.<n>.1` on interface `<ifPrefix><n>`, the namespace's
// end `<prefix>.<n>.2` on its eth0 with its default route through ours. The
// gateway address is returned through `gateway`.
bool LinkNetns(const Netns& ns, int n, const std::string& prefix, const std::string& ifPrefix,
               std::string& gateway);

}  // namespace velkaris::systest
