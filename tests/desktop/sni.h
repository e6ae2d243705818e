// The host side of a notification-area icon, as a panel plays it: a
// StatusNotifierWatcher on the session bus that items register with, and the
// calls a panel makes to read an item and click its exported menu.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

namespace velkaris::desktoptest {

// Owns org.kde.StatusNotifierWatcher on `bus`, answering from the main context
// that is the thread's default when it is made.
class Watcher {
 public:
  explicit Watcher(GDBusConnection* bus);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The bus name and object path of the item that registered last; false
  // while none has.
  bool Item(std::string* service, std::string* path);

 private:
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError**, gpointer);

  GDBusConnection* bus;
  GDBusNodeInfo* info = nullptr;
  guint object = 0, name = 0;
  std::mutex mu;
  std::string service, path;
};

struct MenuEntry {
  int id = 0;
  std::string label;  // "" for a separator
  bool enabled = true;
};

// The menu's top level; false with the reason in `error` when the call fails.
bool ReadMenu(GDBusConnection* c, const std::string& service, const std::string& menuPath,
              std::vector<MenuEntry>* out, std::string* error);

// A string or object-path property of the item; "" when it cannot be read.
std::string ItemProperty(GDBusConnection* c, const std::string& service, const std::string& path,
                         const char* name);

// What a panel sends when the user clicks the entry.
void Click(GDBusConnection* c, const std::string& service, const std::string& menuPath, int id);

// The entry's id, -1 when no entry has that label.
int IdOf(const std::vector<MenuEntry>& menu, const std::string& label);

}  // namespace velkaris::desktoptest
