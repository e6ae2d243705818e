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

#include "notifications.h"
#include "platform/tray.h"
#include "sni.h"
#include "platform/window.h"
#include "systray/tray.h"

namespace velkaris::platform {
namespace {

using desktoptest::Click;
using desktoptest::IdOf;
using desktoptest::ItemProperty;
using desktoptest::MenuEntry;

std::vector<MenuEntry> readMenu(GDBusConnection* c, const std::string& service, const std::string& menuPath) {
  std::vector<MenuEntry> out;
  std::string err;
  if (!desktoptest::ReadMenu(c, service, menuPath, &out, &err)) ADD_FAILURE() << "GetLayout: " << err;
  return out;
}

std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.label);
  return out;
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
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_TRUE(bus) << err->message;
  desktoptest::Watcher watcher(bus);
  t.UpdateStatus(0, 2,
                 {{"Photos", "/home/u/Photos", 1536, 1610612736, false, true}, {"Docs", "/d", 3, 2048, false, false}},
                 "en");
  std::string service, path;
  iterateUntil([&] { return watcher.Item(&service, &path) && backend->Reachable(); });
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
  std::vector<MenuEntry> english, turkish;
  std::thread hostThread([&] {
    title = ItemProperty(host, service, path, "Title");
    menuPath = ItemProperty(host, service, path, "Menu");
    if (!menuPath.empty()) {
      english = readMenu(host, service, menuPath);
      Click(host, service, menuPath, IdOf(english, "●  Photos  (1536 files · 1.5 GB)"));
      Click(host, service, menuPath, IdOf(english, "Open App"));
      Click(host, service, menuPath, IdOf(english, "Quit"));
      Click(host, service, menuPath, IdOf(english, "Velkaris — Up to date"));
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
      const std::string mp = ItemProperty(host, service, path, "Menu");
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
  g_object_unref(bus);
}

systray::FolderSummary folder(int conflicts, int waiting) {
  // servers read the body as markup; a label is only text
  systray::FolderSummary f{"Photos & <b>Co</b>", "/home/u/Photos", 1, 1, false, true};
  f.ID = "photos-id";
  f.Conflicts = conflicts;
  f.Waiting = waiting;
  return f;
}

// The notifications against a stand-in notification service on the private
// session bus: none while no service runs (and nothing stalls), then what the
// tray decided is news arrives with the program's name and icon, a second one
// of the same kind replaces the first, and clicking one opens the window.
TEST(NotificationsOnDBus, NewsReachesTheServiceAndOpensTheWindow) {
  ASSERT_TRUE(DesktopAvailable()) << "needs a display (xvfb-run)";
  std::mutex mu;
  std::vector<std::string> ran;
  systray::Tray* tray = nullptr;
  using Clock = systray::NotifyLimiter::Clock;
  Clock::time_point now{};
  systray::Tray t(NewAppIndicatorTray([&](int c) { tray->Choose(c); }), [&] { return now; });
  tray = &t;
  systray::Actions a;
  a.open = [&] {
    std::lock_guard l(mu);
    ran.push_back("open");
  };
  a.run = [](std::function<void()> fn) { fn(); };
  t.Initialize(std::move(a));

  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_TRUE(bus) << err->message;

  // No service yet: the call fails quietly and the icon goes on.
  t.UpdateStatus(0, 1, {folder(0, 0)}, "en");
  t.UpdateStatus(0, 1, {folder(1, 0)}, "en");
  iterateUntil([] { return false; }, 1);
  EXPECT_EQ(t.Current().notice, "New conflict: Photos & <b>Co</b>");

  desktoptest::NotificationService service(bus);
  iterateUntil([&] { return service.Owned(); });
  ASSERT_TRUE(service.Owned());
  t.UpdateStatus(0, 1, {folder(1, 1)}, "en");
  iterateUntil([&] { return !service.Calls().empty(); });
  auto calls = service.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].appName, "Velkaris");
  EXPECT_EQ(calls[0].appIcon, "velkaris");
  EXPECT_EQ(calls[0].summary, "Device waiting for approval");
  EXPECT_EQ(calls[0].body,
            "Photos &amp; &lt;b&gt;Co&lt;/b&gt;: a device asks to join the folder. Open Velkaris to approve it.");
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(calls[0].hints["desktop-entry"], "velkaris");

  // The same kind in the same folder, once the limit allows it again, takes
  // the place of the bubble still on screen. A round trip on the connection
  // puts the service's answer to the first call in this thread's queue first.
  g_variant_unref(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  now += std::chrono::minutes(6);
  t.UpdateStatus(0, 1, {folder(1, 2)}, "tr");
  iterateUntil([&] { return service.Calls().size() >= 2; });
  calls = service.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].replaces, calls[0].id);
  EXPECT_EQ(calls[1].summary, "Onay bekleyen cihaz");
  EXPECT_EQ(calls[1].actions, (std::vector<std::string>{"default", "Aç"}));

  service.Invoke(calls[1].id, "default");
  service.Invoke(calls[1].id + 100, "default");  // someone else's bubble
  iterateUntil([&] {
    std::lock_guard l(mu);
    return !ran.empty();
  });
  iterateUntil([] { return false; }, 1);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"open"}));
  }
  t.Cleanup();
  iterateUntil([] { return false; }, 1);
  g_object_unref(bus);
}

}  // namespace
}  // namespace velkaris::platform
