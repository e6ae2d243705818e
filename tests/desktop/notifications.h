// A stand-in for the desktop's notification service: owns
// org.freedesktop.Notifications on a bus and records every Notify call, the
// way a notification daemon would receive them.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velkaris::desktoptest {

struct NotifyCall {
  std::string appName, appIcon, summary, body;
  uint32_t replaces = 0;
  uint32_t id = 0;  // what the service answered
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // string and byte hints, as text
};

class NotificationService {
 public:
  // Answers from the main context that is the thread's default when it is made.
  explicit NotificationService(GDBusConnection* bus);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  bool Owned();  // the bus has given it the name
  std::vector<NotifyCall> Calls();
  // What the server sends when the user clicks the bubble.
  void Invoke(uint32_t id, const std::string& action);

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self);

  GDBusConnection* bus;
  GDBusNodeInfo* info = nullptr;
  guint object = 0, name = 0;
  std::mutex mu;
  bool owned = false;
  std::vector<NotifyCall> calls;
  uint32_t nextID = 1;
};

}  // namespace velkaris::desktoptest
