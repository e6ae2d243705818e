/*
 * Runs one GTK window around a WebKit view and carries messages both ways between the page and the
 * program. The page's files are answered from memory through a custom URI scheme. A message from
 * the page arrives as JSON text and is either a window operation, handled on the spot, or a call
 * handed to a task, and the reply goes back as a script evaluated in the view. The widgets belong
 * to the desktop thread: work from other threads is queued to the main loop and tests `window`
 * when it runs, because Run clears that pointer once the loop has ended.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "platform/window.h"

namespace velkaris::platform {

namespace {

using base::json::Json;

// The scheme is spelled out again in kStartURI and in decidePolicy's prefix test. The three must
// change together, or the page's own first load is refused.
constexpr char kScheme[] = "velkaris";
constexpr char kStartURI[] = "velkaris://app/index.html";

// A frameless window has no border for the window manager to grab: this many
// pixels along the page's edges resize the window instead of reaching the page.
constexpr double kResizeMargin = 5;

// The edge under a point of a w × h window, if it is in the resize margin.
std::optional<GdkWindowEdge> resizeEdge(double x, double y, int w, int h) {
  // In a window 800 wide, x = 4.9 is on the left edge and 5 is not; 795 is on the right edge and
  // 794.9 is not.
  const bool left = x < kResizeMargin, right = x >= w - kResizeMargin;
  const bool top = y < kResizeMargin, bottom = y >= h - kResizeMargin;
  // Corners are tested before sides because a corner point passes both side tests: (2, 3) sets top
  // and left and must give north-west, not north.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// Gives the CSS cursor name that edgeMotion looks up for an edge, so the pointer shows the
// direction a press there would resize in.
const char* cursorName(GdkWindowEdge e) {
  switch (e) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
  }
  return "default";
}

// Signal handlers and queued closures hold a plain `this`, so the object must outlive the main
// loop and whatever is still queued for it.
class WebKitWindow : public Window {
 public:
  ~WebKitWindow() override = default;

  base::Status Run(WindowOptions options) override;
  void Emit(std::string_view name, const Json& values) override;
  // Presenting also shows a window that hideNow has hidden, so no separate show call is needed.
  void Show() override {
    onUI([](WebKitWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  void Hide() override { onUI([](WebKitWindow& w) { w.hideNow(); }); }
  void Unminimise() override {
    onUI([](WebKitWindow& w) {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      gtk_window_present(GTK_WINDOW(w.window));
    });
  }
  void Minimise() override {
    onUI([](WebKitWindow& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  void ToggleMaximise() override {
    // The state is read when the closure runs on the desktop thread, so the choice follows the
    // window as it is then, not as it was at the call.
    onUI([](WebKitWindow& w) {
      if (gtk_window_is_maximized(GTK_WINDOW(w.window))) gtk_window_unmaximize(GTK_WINDOW(w.window));
      else gtk_window_maximize(GTK_WINDOW(w.window));
    });
  }
  void Quit() override {
    onUI([](WebKitWindow& w) {
      // Set before closeRequested runs, so that a quit arriving while the hook's question is open
      // is told apart from a plain close and can end that question.
      w.quitAsked = true;
      w.closeRequested();
    });
  }
  base::Result<std::string> SelectDirectory(std::string_view title) override;
  WindowAnswer Ask(const WindowQuestion& q) override;

 private:
  // Runs `fn` on the window's thread while the window exists; dropped after.
  void onUI(std::function<void(WebKitWindow&)> fn) {
    // On the desktop thread `fn` runs before onUI returns, so a caller there sees its effect at
    // once.
    if (OnDesktopThread()) {
      if (window) fn(*this);
      return;
    }
    // The window is tested inside the closure, not here: the pointer belongs to the desktop
    // thread, and Run may clear it before the closure gets its turn.
    RunOnDesktopThread([this, fn = std::move(fn)] {
      if (window) fn(*this);
    });
  }

  void hideNow() {
    // An absent canHide counts as yes. Only a hook that is set and returns false turns hiding into
    // minimising.
    if (opts.canHide && !opts.canHide()) gtk_window_iconify(GTK_WINDOW(window));
    else gtk_widget_hide(window);
  }

  // True when the close was kept back. The hook may ask the user in a modal
  // dialog, whose loop delivers further close requests: another close of the
  // window is the question already on screen; a quit of the program ends the
  // question, and the hook decides again.
  bool closeRequested() {
    // The outer call is still on the stack, waiting for the hook, so a nested one reports the
    // close as kept and leaves the decision to it.
    if (inHook) {
      if (quitAsked) {
        again = true;
        // This response makes gtk_dialog_run in Ask return, and the hook gets Dismissed as its
        // answer. With no dialog open, noting `again` is enough.
        if (asking) gtk_dialog_response(GTK_DIALOG(asking), GTK_RESPONSE_DELETE_EVENT);
      }
      return true;
    }
    bool keep = false;
    do {
      // Cleared at the start of each round, so one quit buys one more round. If a close opens the
      // question and Quit arrives, the dialog is dismissed; should the hook then return true,
      // `again` is set and the hook is asked a second time. If it returns true once more with no
      // new quit, the loop ends and the window stays.
      again = false;
      inHook = true;
      // Without a hook `keep` is false, so a close request ends the program's main loop.
      keep = opts.onBeforeClose && opts.onBeforeClose();
      inHook = false;
    } while (keep && again);
    if (keep) {
      // A refused quit is forgotten; otherwise a plain close during a later question would count
      // as a quit and dismiss it.
      quitAsked = false;
      return true;
    }
    // The flag keeps gtk_main_quit to a single call, however many close requests follow.
    if (!quitting) {
      quitting = true;
      gtk_main_quit();
    }
    return false;
  }

  void evaluate(const std::string& script) {
    // The length -1 takes the script up to its terminating null. With no callback given, neither
    // its result nor an exception it throws comes back here.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The dumped JSON stands in the script as a JavaScript expression: id 7 with a null result
  // becomes window.__velkarisReply(7,true,null). It uses `view`, so it may run only on the desktop
  // thread while the window exists.
  void reply(int64_t id, bool ok, const Json& value) {
    evaluate("window.__velkarisReply(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
             base::json::Dump(value) + ")");
  }

  void onMessage(const std::string& text);
  bool windowOperation(const std::string& method, const Json& args);

  // These are static so they can be passed as C callbacks. The last pointer is the `this` given
  // when each was connected, except for decidePolicy, which needs no object.
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static void messageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean edgePress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean edgeMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  std::optional<GdkWindowEdge> edgeAt(double x, double y);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer);

  WindowOptions opts;
  // Null until Run creates the window and again after its loop has ended, which is what queued
  // operations test for.
  GtkWidget* window = nullptr;
  // Not a reference of its own: the window holds the view as its child, and destroying the window
  // ends both.
  WebKitWebView* view = nullptr;
  bool quitting = false;
  bool edgeCursor = false;  // the resize cursor is shown
  // Close requests while the before-close hook runs (desktop thread only).
  bool inHook = false, again = false, quitAsked = false;
  GtkWidget* asking = nullptr;  // the question the hook shows, while it does
};

void WebKitWindow::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto& w = *static_cast<WebKitWindow*>(self);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::optional<WindowAsset> a;
  if (w.opts.asset) a = w.opts.asset(path.empty() ? std::string_view("index.html") : path);
  if (!a) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page: %.*s",
                              static_cast<int>(path.size()), path.data());
    // Finishing with an error leaves the GError with the caller, so it is freed here.
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream reads the asset's bytes in place and has no function to free them, which works
  // because asset data lives as long as the program.
  GInputStream* stream = g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // A string_view need not end in a null, so the type is copied for the C call.
  const std::string type(a->contentType);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds what it needs of the response and the stream, so the references made here
  // are dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

void WebKitWindow::messageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings are passed on, as JSON text. Anything else is dropped without a reply, since
  // there is no id to reply to.
  if (!jsc_value_is_string(value)) return;
  // The text is a fresh allocation that must be freed here; onMessage gets its own std::string
  // copy.
  gchar* text = jsc_value_to_string(value);
  static_cast<WebKitWindow*>(self)->onMessage(text);
  g_free(text);
}

void WebKitWindow::onMessage(const std::string& text) {
  // The last argument turns exceptions off: text that does not parse gives a value that is not an
  // object. The object test therefore comes first, before any field is looked up.
  Json msg = Json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg["id"].is_number_integer() || !msg["method"].is_string()) {
    base::Logf("window: ignoring a malformed message from the page");
    return;
  }
  const int64_t id = msg["id"].get<int64_t>();
  const std::string method = msg["method"].get<std::string>();
  // Missing or non-array arguments become an empty array, so whoever handles the call can rely on
  // getting an array.
  const Json args = msg.contains("args") && msg["args"].is_array() ? msg["args"] : Json::array();

  // The prefix is reserved: an unknown operation under it is answered with an error and never
  // reaches the call hook.
  if (method.starts_with("window:")) {
    if (windowOperation(method, args)) reply(id, true, nullptr);
    else reply(id, false, "unknown window operation: " + method);
    return;
  }
  if (!opts.call) {
    reply(id, false, "no bindings");
    return;
  }
  // The answer may come from any thread, even after the window has closed, so it is queued and the
  // window tested there before the view is used.
  WindowReply answer = [this, id](bool ok, Json value) {
    RunOnDesktopThread([this, id, ok, value = std::move(value)] {
      if (window) reply(id, ok, value);
    });
  };
  // The task gets copies of all it uses, because `method` and `args` end with this function while
  // the call may still be running.
  auto call = opts.call;
  base::Go([call, method, args, answer] { call(method, args, answer); });
}

// True means the operation was known and started, and onMessage then replies with success; it does
// not wait for the window manager to carry it out.
bool WebKitWindow::windowOperation(const std::string& method, const Json& args) {
  GtkWindow* win = GTK_WINDOW(window);
  if (method == "window:minimise") gtk_window_iconify(win);
  else if (method == "window:toggleMaximise") ToggleMaximise();
  // The page's own close button is a close like the window manager's: the
  // hook decides between hiding, asking and quitting. It runs from the loop,
  // not inside the page's message handler, as it may open a dialog.
  else if (method == "window:hide")
    RunOnDesktopThread([this] {
      if (window) closeRequested();
    });
  else if (method == "window:startDrag") {
    // Missing or non-numeric arguments count as 0. The array holds the button and the pointer's
    // screen position: [0, 640, 12] starts a drag with GTK button 1 at (640, 12).
    auto num = [&](std::size_t i) { return i < args.size() && args[i].is_number() ? args[i].get<double>() : 0.0; };
    const int button = static_cast<int>(num(0));
    // The page's buttons count from 0, GTK's from 1.
    gtk_window_begin_move_drag(win, button + 1, static_cast<gint>(num(1)), static_cast<gint>(num(2)),
                               GDK_CURRENT_TIME);
  } else {
    return false;
  }
  return true;
}

gboolean WebKitWindow::deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  // The result is not needed: whether the hook keeps the window or quits, TRUE stops GTK's default
  // handler, which would destroy the window.
  static_cast<WebKitWindow*>(self)->closeRequested();
  // The window is destroyed after the main loop has ended, never here.
  return TRUE;
}

std::optional<GdkWindowEdge> WebKitWindow::edgeAt(double x, double y) {
  GtkWindow* win = GTK_WINDOW(window);
  // Returning no edge lets the event through to the page. A decorated window has its own border,
  // and a maximised or fixed-size one is not resized by its edges.
  if (!opts.frameless || gtk_window_is_maximized(win) || !gtk_window_get_resizable(win)) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(window);
  // There is no GdkWindow until the widget has been realized.
  if (!gw) return std::nullopt;
  if (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) return std::nullopt;
  // The event positions are relative to the view, so they are measured against the view's size
  // rather than the window's.
  return resizeEdge(x, y, gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                    gtk_widget_get_allocated_height(GTK_WIDGET(view)));
}

// Connected ahead of the view's own handlers, so a press in the margin never
// reaches the page.
gboolean WebKitWindow::edgePress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto& w = *static_cast<WebKitWindow*>(self);
  // Double and triple clicks come as event types of their own and, like the other buttons, go on
  // to the page.
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto edge = w.edgeAt(e->x, e->y);
  if (!edge) return FALSE;
  // The window manager takes over the drag, so it is given screen coordinates and the press's own
  // time, not the view-relative position tested above.
  gtk_window_begin_resize_drag(GTK_WINDOW(w.window), *edge, static_cast<gint>(e->button),
                               static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

gboolean WebKitWindow::edgeMotion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
  auto& w = *static_cast<WebKitWindow*>(self);
  GdkWindow* gw = gtk_widget_get_window(widget);
  auto edge = w.edgeAt(e->x, e->y);
  if (edge) {
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursorName(*edge));
    gdk_window_set_cursor(gw, c);
    // The GDK window keeps its own reference. The lookup may give null when the theme has no such
    // cursor, hence the test.
    if (c) g_object_unref(c);
    w.edgeCursor = true;
    // Motion in the margin is swallowed, so the page does not react to it beneath the resize
    // cursor.
    return TRUE;
  }
  // The flag limits the reset to the first motion after leaving the margin; resetting at each
  // motion would wipe out the cursor the page has set.
  if (w.edgeCursor) {
    // The page sets its own cursor again as the pointer moves on.
    gdk_window_set_cursor(gw, nullptr);
    w.edgeCursor = false;
  }
  return FALSE;
}

// The bindings must stay with the program's own page: a link or a redirect to
// another site would hand that site the bound object.
gboolean WebKitWindow::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  // Response decisions are left to WebKit. They must leave before the cast below, as they are not
  // navigation decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  const std::string_view uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with("velkaris://app/")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Blocks until closeRequested ends the loop. The options are stored and the handlers connected
// before the page is loaded, because loading calls back into serve and decidePolicy.
base::Status WebKitWindow::Run(WindowOptions options) {
  if (!DesktopAvailable()) return base::Fail("cannot open the display");
  opts = std::move(options);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, &WebKitWindow::serve, this, nullptr);
  // A secure origin keeps the clipboard and local storage open to the page.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message arrives unheard. The name after the
  // colons must match the registered one, which the page uses as
  // window.webkit.messageHandlers.velkaris.
  g_signal_connect(content, "script-message-received::velkaris", G_CALLBACK(&WebKitWindow::messageReceived), this);
  webkit_user_content_manager_register_script_message_handler(content, "velkaris");

  // The context and the content manager can only be given while the view is being constructed. The
  // view takes its own reference to the manager, so the local one is dropped next.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                      content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Only the variable's presence counts: an empty value turns the developer tools on as well.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("VELKARIS_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // GdkRGBA runs from 0 to 1, so a byte of 255 becomes 1.0 and 51 becomes 0.2.
  const GdkRGBA bg{opts.background[0] / 255.0, opts.background[1] / 255.0, opts.background[2] / 255.0,
                   opts.background[3] / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&WebKitWindow::decidePolicy), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&WebKitWindow::edgePress), this);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(&WebKitWindow::edgeMotion), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), opts.width, opts.height);
  GdkGeometry hints{};
  hints.min_width = opts.minWidth;
  hints.min_height = opts.minHeight;
  // Only the minimum size is flagged as set, so the zeros in the other geometry fields are
  // ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), opts.frameless ? FALSE : TRUE);
  gtk_window_set_icon_name(GTK_WINDOW(window), "velkaris");
  GtkCssProvider* css = gtk_css_provider_new();
  // The window paints its own background apart from the view's, so it is given the same colour to
  // avoid a flash of the theme's.
  const std::string rule = base::Sprintf("window { background-color: rgba(%d,%d,%d,%.3f); }", opts.background[0],
                                         opts.background[1], opts.background[2], opts.background[3] / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window, "delete-event", G_CALLBACK(&WebKitWindow::deleteEvent), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  webkit_web_view_load_uri(view, kStartURI);
  gtk_widget_show_all(window);
  if (opts.onCreated) opts.onCreated();

  // onCreated may already have asked to quit. A quit made before the loop starts cannot end it, so
  // the loop must not be entered then.
  if (!quitting) gtk_main();

  GtkWidget* w = window;
  window = nullptr;  // operations still queued find no window
  view = nullptr;
  // Takes the view with it. The events drained afterwards include closures still queued: these see
  // the cleared pointer, and a directory request among them gets its empty answer.
  gtk_widget_destroy(w);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return base::Ok();
}

void WebKitWindow::Emit(std::string_view name, const Json& values) {
  // The typeof test makes an event sent before the page has defined the function do nothing
  // instead of throwing. Emit("x", [1, "a"]) ends in window.__velkarisEmit("x",1,"a").
  std::string script = "if (typeof window.__velkarisEmit === 'function') window.__velkarisEmit(" +
                       base::json::Dump(Json(std::string(name)));
  // Values that are not an array add no arguments, and the event goes out with its name alone.
  if (values.is_array())
    for (const auto& v : values) script += "," + base::json::Dump(v);
  script += ")";
  onUI([script = std::move(script)](WebKitWindow& w) { w.evaluate(script); });
}

base::Result<std::string> WebKitWindow::SelectDirectory(std::string_view title) {
  // Waiting here on the desktop thread would block the very loop that has to show the dialog and
  // deliver the answer.
  if (OnDesktopThread()) return base::Fail("directory picker asked for on the window's thread");
  // Shared because std::function needs copyable captures and a promise can only be moved.
  auto result = std::make_shared<std::promise<std::string>>();
  auto answer = result->get_future();
  std::string heading(title);
  RunOnDesktopThread([this, result, heading] {
    if (!window) {
      result->set_value("");
      return;
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(heading.c_str(), GTK_WINDOW(window),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // The signal's user data is a plain pointer, so the handler gets a heap copy of the shared
    // pointer, which the closure's own notifier deletes.
    auto* keep = new std::shared_ptr<std::promise<std::string>>(result);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          auto& r = *static_cast<std::shared_ptr<std::promise<std::string>>*>(p);
          std::string path;
          // Any other response, such as Cancel or closing the dialog, leaves the path empty, which
          // means cancelled to the caller.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = f;
              g_free(f);
            }
          }
          r->set_value(path);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        keep, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<std::promise<std::string>>*>(p); },
        G_CONNECT_DEFAULT);
    // Shown without gtk_dialog_run, so the queued closure returns at once and the main loop goes
    // on; the answer comes through the response signal.
    gtk_widget_show(dialog);
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::string();  // the window went away with the dialog open
  }
}

WindowAnswer WebKitWindow::Ask(const WindowQuestion& q) {
  if (!OnDesktopThread() || !window) return WindowAnswer::Dismissed;
  // The texts are passed as arguments to "%s", so a percent sign in them stays an ordinary
  // character.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                         GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", q.text.c_str());
  // The window's name is the question's title, so the user (and a test) can
  // tell it from the main window.
  gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), q.reject.c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), q.accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  asking = dialog;
  // This runs a nested main loop: queued closures and close requests are still delivered, so
  // closeRequested can be entered again and use `asking` to end the dialog.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  asking = nullptr;
  gtk_widget_destroy(dialog);
  if (response == GTK_RESPONSE_ACCEPT) return WindowAnswer::Accept;
  if (response == GTK_RESPONSE_REJECT) return WindowAnswer::Reject;
  // The dialog was closed without a button, or closeRequested ended it because of a quit.
  return WindowAnswer::Dismissed;
}

}  // namespace

namespace {
// Set after gtkThread and read before it, so a thread that sees true also sees the finished id.
std::atomic<bool> gtkReady{false};
std::thread::id gtkThread;  // written once, before gtkReady
}  // namespace

// The local static runs the check once, even if threads race to be first, and keeps its result for
// good: a failure is not tried again.
bool DesktopAvailable() {
  static const bool ok = [] {
    if (!g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) return false;
    g_set_prgname("velkaris");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    gtkThread = std::this_thread::get_id();
    gtkReady = true;
    return true;
  }();
  return ok;
}

// False on every thread until DesktopAvailable has succeeded.
bool OnDesktopThread() { return gtkReady && gtkThread == std::this_thread::get_id(); }

// Always queued, never run on the caller's thread: g_main_context_invoke would
// run it right here whenever the loop is not running yet.
void RunOnDesktopThread(std::function<void()> fn) {
  // The source outlives this call, so the function moves to the heap. The notifier deletes it
  // after its single run, or when the source is dropped without running.
  auto* heap = new std::function<void()>(std::move(fn));
  // Default priority instead of the usual idle one keeps queued work from waiting behind redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::unique_ptr<Window> NewWebKitWindow() { return std::make_unique<WebKitWindow>(); }

}  // namespace velkaris::platform
