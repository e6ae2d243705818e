// A stand-in panel for a real program's icon: serves the StatusNotifierWatcher
// on the session bus and, line by line from standard input, reads and clicks
// the menu of the item that registered. Answers on standard output:
//   (by itself)   "registered" once an item has registered
//   menu          "menu: " and the entries' labels joined by " | "
//   title         "title: " and the item's title
//   click LABEL   "clicked LABEL", or "no entry LABEL"
//   notifications "notifications: " and each desktop notification received, as
//                 "APP/ICON/SUMMARY/BODY", joined by " | "
// It also serves the desktop's notification service on the same bus.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "notifications.h"
#include "sni.h"

namespace dt = velkaris::desktoptest;

namespace {

dt::Watcher* watcher = nullptr;
dt::NotificationService* notices = nullptr;
GDBusConnection* panel = nullptr;
bool announced = false;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void command(const std::string& line) {
  if (line == "notifications") {
    std::string text;
    for (const auto& c : notices->Calls())
      text += (text.empty() ? "" : " | ") + c.appName + "/" + c.appIcon + "/" + c.summary + "/" + c.body;
    return say("notifications: " + text);
  }
  std::string service, path;
  if (!watcher->Item(&service, &path)) return say("no item");
  if (line == "title") return say("title: " + dt::ItemProperty(panel, service, path, "Title"));
  const std::string menuPath = dt::ItemProperty(panel, service, path, "Menu");
  std::vector<dt::MenuEntry> menu;
  std::string err;
  if (menuPath.empty() || !dt::ReadMenu(panel, service, menuPath, &menu, &err)) return say("menu error " + err);
  if (line == "menu") {
    std::string text;
    for (size_t i = 0; i < menu.size(); ++i) text += (i ? " | " : "") + menu[i].label;
    return say("menu: " + text);
  }
  if (line.starts_with("click ")) {
    const std::string label = line.substr(6);
    const int id = dt::IdOf(menu, label);
    if (id < 0) return say("no entry " + label);
    dt::Click(panel, service, menuPath, id);
    return say("clicked " + label);
  }
  say("unknown " + line);
}

gboolean onInput(GIOChannel* ch, GIOCondition, gpointer loop) {
  gchar* text = nullptr;
  gsize n = 0;
  if (g_io_channel_read_line(ch, &text, &n, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
  }
  std::string line(text, n);
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  command(line);
  return TRUE;
}

gboolean poll(gpointer) {
  std::string s, p;
  if (!announced && watcher->Item(&s, &p)) {
    announced = true;
    say("registered");
  }
  return TRUE;
}

}  // namespace

int main() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    say(std::string("no session bus: ") + err->message);
    return 1;
  }
  // A panel is another client of the bus than the one that owns the watcher.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  panel = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!panel) return 1;
  dt::Watcher w(bus);
  watcher = &w;
  dt::NotificationService n(bus);
  notices = &n;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onInput, loop);
  g_timeout_add(50, poll, nullptr);
  say("watching");
  g_main_loop_run(loop);
  g_io_channel_unref(in);
  g_main_loop_unref(loop);
  watcher = nullptr;
  notices = nullptr;
  g_object_unref(panel);
  g_object_unref(bus);
  return 0;
}
