/*
 * Plays the panel's side of the tray protocol over D-Bus. An item's registration call reaches
 * Watcher::call, which stores its bus name and object path under a mutex for Item to copy out.
 * With that address a test reads the item through ItemProperty and its menu through ReadMenu,
 * turns a label into an id with IdOf and passes the id to Click. The remote calls block for up to
 * five seconds.
 */
#include "sni.h"

namespace velkaris::desktoptest {

namespace {

// GDBus checks incoming calls against this description before they reach the handlers, so the
// single string argument that call unpacks is guaranteed by the signatures here.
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

}  // namespace

// Takes its own reference on the connection. The object is exported before the name is requested,
// so a client that sees the name appear finds the object already there.
Watcher::Watcher(GDBusConnection* b) : bus(b) {
  g_object_ref(bus);
  info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{&Watcher::call, &Watcher::property, nullptr, {}};
  object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
  name = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Gives up the name first, then the object. The registration holds a raw pointer to this Watcher,
// so it has to end before the members go away.
Watcher::~Watcher() {
  if (name) g_bus_unown_name(name);
  if (object) g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
}

bool Watcher::Item(std::string* s, std::string* p) {
  // Registrations arrive on the thread running the main context, while a test may poll from
  // another. The lock keeps the name and path a matching pair. On false, the outputs are left
  // untouched.
  std::lock_guard l(mu);
  if (service.empty()) return false;
  *s = service;
  *p = path;
  return true;
}

void Watcher::call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto& w = *static_cast<Watcher*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    // "&s" borrows the text from params without copying; the assignments below make the copies
    // that outlive this call.
    g_variant_get(params, "(&s)", &arg);
    std::lock_guard l(w.mu);
    // Items name either their object path or their bus name.
    if (arg[0] == '/') {
      // The sender is the caller's unique name. For example, "/org/x" from :1.42 gives service
      // :1.42 and path /org/x, whereas "org.x" gives service org.x and the default path.
      w.service = sender;
      w.path = arg;
    } else {
      w.service = arg;
      w.path = "/StatusNotifierItem";
    }
  }
  // Every call needs exactly one reply, or its sender waits for a timeout. Host registrations are
  // acknowledged too, but nothing is stored for them.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* Watcher::property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
  // The answer is constant and does not depend on a host registration having been received.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

bool ReadMenu(GDBusConnection* c, const std::string& service, const std::string& menuPath,
              std::vector<MenuEntry>* out, std::string* error) {
  GError* err = nullptr;
  // Asks for the root (0) at unlimited depth (-1); the empty name list requests all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      c, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  // Cleared before the reply is checked, so a failed call leaves no entries from an earlier read.
  out->clear();
  if (!reply) {
    *error = err->message;
    g_error_free(err);
    return false;
  }
  guint revision = 0;
  GVariant* layout = nullptr;
  // The layout is an (id, properties, children) triple, and "@" hands back a reference of its own,
  // released at the end.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children are an array of variants, so each must be unboxed before its fields can be read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    g_variant_get_child(child, 0, "i", &e.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    // Menus may leave out properties that have their default value, so a missing "enabled" means
    // true, just as a missing label stays empty.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    out->push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return true;
}

std::string ItemProperty(GDBusConnection* c, const std::string& service, const std::string& path,
                         const char* name) {
  // Passes no error pointer: a failed call and a property of another type both end as an empty
  // string.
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

void Click(GDBusConnection* c, const std::string& service, const std::string& menuPath, int id) {
  // Errors are dropped, so a caller can tell that a click worked only by its effect.
  GVariant* reply = g_dbus_connection_call_sync(
      c, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

int IdOf(const std::vector<MenuEntry>& menu, const std::string& label) {
  // The first match wins when labels repeat. Only the top level is searched, as ReadMenu collects
  // nothing deeper.
  for (const auto& e : menu)
    if (e.label == label) return e.id;
  return -1;
}

}  // namespace velkaris::desktoptest
