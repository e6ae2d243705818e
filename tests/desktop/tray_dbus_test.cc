// The tray icon against a stand-in StatusNotifier host on a private session
// bus: the host reads the exported menu and clicks its entries the way a panel
// does. Runs under dbus-run-session and xvfb-run (the menu is built with GTK).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.h"
#include "platform/window.h"
#include "systray/tray.h"

namespace velkaris::platform {
namespace {

constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The one item that registered: its bus name and object path.
struct Registered {
  std::mutex mu;
  std::string service, path;
};

void watcherCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto& r = *static_cast<Registered*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    std::lock_guard l(r.mu);
    // Items name either their object path or their bus name.
    if (arg[0] == '/') {
      r.service = sender;
      r.path = arg;
    } else {
      r.service = arg;
      r.path = "/StatusNotifierItem";
    }
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* watcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

struct Entry {
  int id;
  std::string label;  // "" for a separator
  bool enabled;
};

// The menu's top level as the host sees it.
std::vector<Entry> readMenu(GDBusConnection* c, const std::string& service, const std::string& menuPath) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  std::vector<Entry> out;
  if (!reply) {
    ADD_FAILURE() << "GetLayout: " << err->message;
    g_error_free(err);
    return out;
  }
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    Entry e{id, "", true};
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

std::string property(GDBusConnection* c, const std::string& service, const std::string& path, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(c, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return "";
  GVariant* v = nullptr;
  g_variant_get(reply, "(v)", &v);
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
  g_variant_unref(v);
  g_variant_unref(reply);
  return out;
}

void click(GDBusConnection* c, const std::string& service, const std::string& menuPath, int id) {
  GVariant* reply = g_dbus_connection_call_sync(
      c, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

std::vector<std::string> labels(const std::vector<Entry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.label);
  return out;
}

int idOf(const std::vector<Entry>& menu, const std::string& label) {
  for (const auto& e : menu)
    if (e.label == label) return e.id;
  return -1;
}

// Runs the desktop thread's loop until `done` or a bounded time has passed.
void iterateUntil(const std::function<bool()>& done, int seconds = 15) {
  const gint64 end = g_get_monotonic_time() + gint64{seconds} * 1000000;
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
}

TEST(TrayOnDBus, HostReadsAndClicksTheMenu) {
  ASSERT_TRUE(DesktopAvailable()) << "needs a display (xvfb-run)";
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    ran.push_back(std::move(s));
  };
  systray::Tray* tray = nullptr;
  auto backendOwned = NewAppIndicatorTray([&](int c) { tray->Choose(c); });
  TrayBackend* backend = backendOwned.get();
  systray::Tray t(std::move(backendOwned));
  tray = &t;

  systray::Actions a;
  a.open = [&] { note("open"); };
  a.quit = [&] { note("quit"); };
  a.openPath = [&](const std::string& p) { note("path " + p); };
  a.run = [](std::function<void()> fn) { fn(); };
  t.Initialize(std::move(a));
  iterateUntil([] { return false; }, 1);
  EXPECT_FALSE(backend->Reachable()) << "no host and no XEmbed tray: a hidden window could not come back";

  // The host appears after the icon, as when a panel restarts.
  Registered reg;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_TRUE(bus) << err->message;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{watcherCall, watcherProperty, nullptr, {}};
  ASSERT_GT(g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, &reg,
                                              nullptr, nullptr),
            0u);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
  t.UpdateStatus(0, 2,
                 {{"Photos", "/home/u/Photos", 1536, 1610612736, false, true}, {"Docs", "/d", 3, 2048, false, false}},
                 "en");
  iterateUntil([&] {
    std::lock_guard l(reg.mu);
    return !reg.service.empty() && backend->Reachable();
  });
  std::string service, path;
  {
    std::lock_guard l(reg.mu);
    service = reg.service;
    path = reg.path;
  }
  ASSERT_FALSE(service.empty()) << "the icon never registered with the host";
  EXPECT_TRUE(backend->Reachable());

  // The host's side runs on a thread and a connection of its own, as another
  // process would; the icon answers from this thread's loop.
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(host);
  std::atomic<bool> hostDone{false};
  std::string title, menuPath;
  std::vector<Entry> english, turkish;
  std::thread hostThread([&] {
    title = property(host, service, path, "Title");
    menuPath = property(host, service, path, "Menu");
    if (!menuPath.empty()) {
      english = readMenu(host, service, menuPath);
      click(host, service, menuPath, idOf(english, "●  Photos  (1536 files · 1.5 GB)"));
      click(host, service, menuPath, idOf(english, "Open App"));
      click(host, service, menuPath, idOf(english, "Quit"));
      click(host, service, menuPath, idOf(english, "Velkaris — Up to date"));
    }
    hostDone = true;
  });
  iterateUntil([&] { return hostDone.load(); });
  hostThread.join();

  EXPECT_EQ(title, "Velkaris — Up to date");
  ASSERT_FALSE(menuPath.empty());
  EXPECT_EQ(labels(english), (std::vector<std::string>{"Velkaris — Up to date", "", "●  Photos  (1536 files · 1.5 GB)",
                                                       "○  Docs  (3 files · 2.0 KB)", "", "Open App", "", "Quit"}));
  if (!english.empty()) {
    EXPECT_FALSE(english[0].enabled) << "the status line is not a command";
  }
  iterateUntil([&] {
    std::lock_guard l(mu);
    return ran.size() >= 3;
  }, 5);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"path /home/u/Photos", "open", "quit"}));
  }

  // A language change reaches the exported menu at the next refresh.
  t.UpdateStatus(1, 2, {{"Photos", "/home/u/Photos", 1536, 1610612736, true, true}}, "tr");
  std::atomic<bool> seen{false};
  std::thread again([&] {
    for (int i = 0; i < 100 && !seen; ++i) {
      const std::string mp = property(host, service, path, "Menu");
      turkish = readMenu(host, service, mp);
      seen = !turkish.empty() && turkish.back().label == "Çıkış";
      if (!seen) g_usleep(50000);
    }
    hostDone = false;
  });
  iterateUntil([&] { return !hostDone.load(); });
  again.join();
  EXPECT_EQ(labels(turkish), (std::vector<std::string>{"Velkaris — Eşleniyor (1)", "", "●  Photos  (Eşleniyor...)", "",
                                                       "Uygulamayı Aç", "", "Çıkış"}));

  t.Cleanup();
  iterateUntil([] { return false; }, 1);
  g_object_unref(host);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
}

}  // namespace
}  // namespace velkaris::platform
