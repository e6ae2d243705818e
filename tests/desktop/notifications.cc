/*
 * Plays the desktop's notification service on a D-Bus connection so that tests can see what a
 * program sends. Notify calls are recorded and answered with an id, and Invoke sends back the
 * signal for a pressed button. GDBus delivers method calls and the name callback through the GLib
 * main context, which has to be running, while tests may ask from another thread; the mutex guards
 * the state they share.
 */
#include "notifications.h"

namespace velkaris::desktoptest {

namespace {

// GDBus checks incoming calls against this description before passing them on, which is why call()
// can unpack Notify with a fixed format. The two must be changed together.
constexpr char kXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

}  // namespace

NotificationService::NotificationService(GDBusConnection* b) : bus(b) {
  g_object_ref(bus);
  info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable{&NotificationService::call, nullptr, nullptr, {}};
  object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
  // Requested after the object is registered, so a client that sees the name also finds the
  // object. The request finishes later: Owned() stays false until the callback has run, and tests
  // have to wait for it.
  name = g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto& s = *static_cast<NotificationService*>(self);
        std::lock_guard l(s.mu);
        s.owned = true;
      },
      nullptr, this, nullptr);
}

NotificationService::~NotificationService() {
  // The name goes first, so clients are no longer directed here when the object disappears. The
  // connection is released last because the steps before it still use it.
  if (name) g_bus_unown_name(name);
  if (object) g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
}

bool NotificationService::Owned() {
  std::lock_guard l(mu);
  return owned;
}

std::vector<NotifyCall> NotificationService::Calls() {
  std::lock_guard l(mu);
  return calls;
}

void NotificationService::Invoke(uint32_t id, const std::string& action) {
  // Without a destination the signal goes to every subscriber on the bus. The id is not checked
  // against the recorded calls.
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
}

void NotificationService::call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto& s = *static_cast<NotificationService*>(self);
  if (g_strcmp0(method, "Notify") == 0) {
    NotifyCall c;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    gint32 timeout = 0;
    // The strings are borrowed from params and are copied into the record below; the two iterators
    // are allocated and must be freed. The timeout is read but not recorded.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &c.replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    c.appName = app;
    c.appIcon = icon;
    c.summary = summary;
    c.body = body;
    const gchar* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) c.actions.push_back(a);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      // Strings are kept as they are and bytes as decimal text, so a byte of 2 becomes "2". Hints
      // of other types are dropped.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) c.hints[key] = g_variant_get_string(value, nullptr);
      else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) c.hints[key] = std::to_string(g_variant_get_byte(value));
      // Each step of the loop hands over a new reference to the value, while the key is only
      // borrowed.
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      std::lock_guard l(s.mu);
      // A nonzero replaces id is returned unchanged and uses up no new number, so an update keeps
      // its notification's id.
      c.id = c.replaces ? c.replaces : s.nextID++;
      // Recorded before the reply is sent, so a client that has its id can already find the call
      // in Calls().
      s.calls.push_back(c);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", c.id));
    return;
  }
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    return;
  }
  if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "velkaris-tests", "1", "1.2"));
    return;
  }
  // CloseNotification ends here with an empty reply. It is not recorded, and no NotificationClosed
  // signal follows.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

}  // namespace velkaris::desktoptest
