#include "platform/tray.h"

#include <atomic>
#include <map>
#include <string>

#include "base/log.h"
#include "platform/window.h"

// Xlib's macros (Status, None) would break the project's headers above.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace velkaris::platform {

namespace {

using systray::Menu;

// An XEmbed tray exists when some client owns the screen's tray selection.
bool xembedTrayPresent() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // The selection is named after the screen number: screen 0 gives _NET_SYSTEM_TRAY_S0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
#else
  return false;
#endif
}

class AppIndicatorTray : public TrayBackend {
 public:
  explicit AppIndicatorTray(std::function<void(int)> c) : choose(std::move(c)) {}

  void Start(const Menu& m) override {
    // The menu is captured by value, because the work may run after the caller has returned.
    onDesktop([this, m] {
      // A second Start changes nothing, not even the menu; Update is the way to redraw.
      if (indicator) return;
      connectBus();
      const char* icon = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "velkaris") ? "velkaris" : "folder";
      indicator = app_indicator_new("velkaris", icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      // Connected before the item goes active, so the first host to take it is noticed.
      g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                       G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                         static_cast<AppIndicatorTray*>(self)->hostConnected = connected;
                       }),
                       this);
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      draw(m);
    });
  }

  void Update(const Menu& m) override {
    onDesktop([this, m] {
      if (indicator) draw(m);
    });
  }

  void Stop() override {
    onDesktop([this] {
      if (!indicator) return;
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
      hostConnected = false;
      if (bus) {
        if (actionSignal) g_dbus_connection_signal_unsubscribe(bus, actionSignal);
        actionSignal = 0;
        g_object_unref(bus);
      }
      bus = nullptr;
    });
  }

  bool Reachable() override { return hostConnected || xembedTrayPresent(); }

  void Notify(const systray::Notification& n) override {
    onDesktop([this, n] { notify(n); });
  }

 private:
  static void onDesktop(std::function<void()> fn) {
    // Queued work holds a bare this, so the tray must outlive whatever it has queued.
    if (OnDesktopThread()) fn();
    else RunOnDesktopThread(std::move(fn));
  }

  // The indicator library asks for the session bus once, asynchronously, and
  // never registers the icon if that one attempt fails. A connection made here
  // first is the one it then gets, and a failure is retried and logged instead
  // of lost silently.
  void connectBus() {
    // The attempts follow one another without a pause and only the third failure is logged. Start
    // carries on without a connection.
    for (int attempt = 1; !bus && attempt <= 3; ++attempt) {
      GError* err = nullptr;
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (bus) break;
      if (attempt == 3) base::Logf("tray: no session bus: %s", err->message);
      g_error_free(err);
    }
  }

  // Notifications go over the same session bus connection as the icon, to the
  // desktop's notification service (org.freedesktop.Notifications). A desktop
  // without one answers with an error, told once in the log and otherwise
  // ignored: the icon's mark and menu line say the same thing.
  void notify(const systray::Notification& n) {
    if (!bus) connectBus();
    if (!bus) return;
    if (!actionSignal) {
      actionSignal = g_dbus_connection_signal_subscribe(
          bus, nullptr, kNotifyInterface, "ActionInvoked", kNotifyPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              gpointer self) {
            auto& t = *static_cast<AppIndicatorTray*>(self);
            guint32 id = 0;
            const gchar* action = nullptr;
            g_variant_get(params, "(u&s)", &id, &action);
            bool ours = false;
            for (const auto& [key, shown] : t.shownIds) ours = ours || shown == id;
            if (ours && g_strcmp0(action, "default") == 0 && t.choose) t.choose(systray::kCommandOpen);
          },
          this, nullptr);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", n.openAction.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("velkaris"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    auto it = shownIds.find(n.key);
    const guint32 replaces = it == shownIds.end() ? 0 : it->second;
    auto* pending = new pendingNotify{this, n.key};
    // Servers read the body as markup: a folder label is text, never tags.
    gchar* body = g_markup_escape_text(n.body.c_str(), -1);
    g_dbus_connection_call(
        bus, kNotifyService, kNotifyPath, kNotifyInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", "Velkaris", replaces, "velkaris", n.summary.c_str(), body, &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<pendingNotify> p(static_cast<pendingNotify*>(data));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (!reply) {
            if (!p->tray->notifyFailedOnce.exchange(true))
              base::Logf("notify: no desktop notifications: %s", err->message);
            g_error_free(err);
            return;
          }
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          p->tray->shownIds[p->key] = id;
        },
        pending);
    g_free(body);
  }

  struct pendingNotify {
    AppIndicatorTray* tray;
    std::string key;
  };

  static constexpr char kNotifyService[] = "org.freedesktop.Notifications";
  static constexpr char kNotifyPath[] = "/org/freedesktop/Notifications";
  static constexpr char kNotifyInterface[] = "org.freedesktop.Notifications";

  GtkWidget* item(const std::string& label, int command) {
    GtkWidget* w = gtk_menu_item_new_with_label(label.c_str());
    // The number is packed into the pointer itself, so there is nothing to allocate or free with
    // the item.
    g_object_set_data(G_OBJECT(w), "velkaris-command", GINT_TO_POINTER(command));
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       const int c = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "velkaris-command"));
                       auto& t = *static_cast<AppIndicatorTray*>(self);
                       if (t.choose) t.choose(c);
                     }),
                     this);
    return w;
  }

  void draw(const Menu& m) {
    GtkWidget* menu = gtk_menu_new();
    auto add = [&](GtkWidget* w) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), w); };
    GtkWidget* status = item(m.status, systray::kCommandStatus);
    gtk_widget_set_sensitive(status, FALSE);
    add(status);
    if (!m.notice.empty()) {
      GtkWidget* notice = item(m.notice, systray::kCommandOpen);
      add(notice);
    }
    if (!m.folders.empty()) {
      add(gtk_separator_menu_item_new());
      for (std::size_t i = 0; i < m.folders.size(); ++i)
        add(item(m.folders[i].label, systray::kCommandFolder + static_cast<int>(i)));
    }
    add(gtk_separator_menu_item_new());
    add(item(m.openLabel, systray::kCommandOpen));
    add(gtk_separator_menu_item_new());
    add(item(m.quitLabel, systray::kCommandQuit));
    gtk_widget_show_all(menu);
    // Hosts show the title as the icon's tooltip.
    const std::string title = m.notice.empty() ? m.status : m.status + "\n" + m.notice;
    app_indicator_set_title(indicator, title.c_str());
    // The mark: hosts draw the attention icon while something asks for the user.
    app_indicator_set_attention_icon_full(indicator, "dialog-warning", m.status.c_str());
    app_indicator_set_status(indicator, m.attention ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
  }

  std::function<void(int)> choose;
  AppIndicator* indicator = nullptr;  // desktop thread only
  GDBusConnection* bus = nullptr;     // desktop thread only
  guint actionSignal = 0;             // desktop thread only
  // The server's ID of the last bubble per notification key, so a newer one
  // replaces it. Desktop thread only.
  std::map<std::string, guint32> shownIds;
  std::atomic<bool> notifyFailedOnce{false};
  std::atomic<bool> hostConnected{false};
};

}  // namespace

std::unique_ptr<TrayBackend> NewAppIndicatorTray(std::function<void(int)> choose) {
  return std::make_unique<AppIndicatorTray>(std::move(choose));
}

}  // namespace velkaris::platform
