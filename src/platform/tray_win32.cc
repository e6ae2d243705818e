// The notification-area icon: a hidden top-level window (a message-only one
// never hears that Explorer restarted and the icon must be added again) on a
// thread of its own, its menu built from the tray's Menu at each click.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "platform/tray.h"
#include "platform/windows_util.h"

#include <shellapi.h>

namespace velkaris::platform {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kMenuChanged = WM_APP + 2;
constexpr UINT kIconID = 1;
constexpr wchar_t kClassName[] = L"VelkarisTrayWindow";

// Fills one of the fixed text fields of NOTIFYICONDATAW. N counts the terminator, so with N = 128
// a text of 200 units is cut to 127 and the zero goes to index 127.
template <size_t N>
void copyTo(wchar_t (&dst)[N], const std::string& s) {
  std::wstring w = win::Widen(s);
  if (w.size() >= N) w.resize(N - 1);
  std::copy(w.begin(), w.end(), dst);
  dst[w.size()] = 0;
}

// Callers on other threads only store a menu and post messages; the icon itself is added, changed
// and removed on the tray thread, which owns the window. mu guards what the two sides share: menu,
// hwnd, started and shown. It is not recursive, so it must not be held across fill, addIcon or
// removeIcon, which lock it themselves.
class Win32Tray final : public TrayBackend {
 public:
  explicit Win32Tray(std::function<void(int)> choose) : choose(std::move(choose)) {}
  ~Win32Tray() override { Stop(); }

  void Start(const systray::Menu& m) override {
    std::unique_lock lock(mu);
    if (thread.joinable()) return;
    menu = m;
    thread = std::thread([this] { run(); });
    // The wait releases mu, which the new thread needs to fill in the icon and publish hwnd. Once
    // it ends, the first attempt to add the icon is over and Reachable has its result.
    cv.wait(lock, [&] { return started; });
  }

  void Update(const systray::Menu& m) override {
    std::lock_guard lock(mu);
    menu = m;
    // Posted, not sent: the handler takes mu in fill, so waiting for it here with mu held would
    // deadlock. Without a window the stored menu is all that changes.
    if (hwnd) ::PostMessageW(hwnd, kMenuChanged, 0, 0);
  }

  // Closes the window and waits for its thread to end. Must not run on the tray thread, so not
  // from within choose either: a thread cannot join itself.
  void Stop() override {
    HWND h;
    {
      std::lock_guard lock(mu);
      h = hwnd;
    }
    if (h) ::PostMessageW(h, WM_CLOSE, 0, 0);
    // mu is free by now because the ending thread takes it in removeIcon and again at the end of
    // run. If the window was never created, run has returned by itself and is only joined.
    if (thread.joinable()) thread.join();
  }

  bool Reachable() override {
    std::lock_guard lock(mu);
    return shown;
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    // Messages up to and including WM_NCCREATE find self null, since it was read before the
    // pointer was stored, and get the default handling that lets creation go on.
    if (self) {
      if (msg == self->taskbarCreated) {
        self->addIcon(h);
        return 0;
      }
      switch (msg) {
        case kIconMessage:
          // With NOTIFYICON_VERSION_4 the event is in the low word.
          if (LOWORD(lp) == WM_CONTEXTMENU || LOWORD(lp) == NIN_SELECT || LOWORD(lp) == NIN_KEYSELECT ||
              LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP)
            self->showMenu(h);
          return 0;
        case kMenuChanged:
          self->modifyIcon(h);
          return 0;
        case WM_QUERYENDSESSION:
          return TRUE;
        case WM_ENDSESSION:
          // Log-off or shutdown: the program stops as for a stop signal; Windows
          // ends the process once this returns, so the shutdown gets a head start.
          if (wp) RaiseStopSignal();
          return 0;
        case WM_CLOSE:
          ::DestroyWindow(h);
          return 0;
        // The path Stop relies on: WM_CLOSE destroys the window, the icon goes while its window
        // handle is still valid, and the quit message ends the loop in run.
        case WM_DESTROY:
          self->removeIcon(h);
          ::PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return ::DefWindowProcW(h, msg, wp, lp);
  }

  void fill(NOTIFYICONDATAW& nid, HWND h) {
    nid = NOTIFYICONDATAW{};
    nid.cbSize = sizeof nid;
    nid.hWnd = h;
    nid.uID = kIconID;
    // From NOTIFYICON_VERSION_4 on, the standard tooltip appears only with NIF_SHOWTIP.
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kIconMessage;
    std::lock_guard lock(mu);
    // The system's warning and application icons (IDI_WARNING, IDI_APPLICATION).
    nid.hIcon = ::LoadIconW(nullptr, menu.attention ? MAKEINTRESOURCEW(32515) : MAKEINTRESOURCEW(32512));
    copyTo(nid.szTip, menu.status);
    // A balloon appears only when the notice changes. For the successive notices "A", "A", "", "A"
    // it shows at the first and the last, because the empty one resets lastNotice.
    if (!menu.notice.empty() && menu.notice != lastNotice) {
      nid.uFlags |= NIF_INFO;
      copyTo(nid.szInfo, menu.notice);
      copyTo(nid.szInfoTitle, menu.status);
      nid.dwInfoFlags = NIIF_INFO;
    }
    lastNotice = menu.notice;
  }

  void addIcon(HWND h) {
    NOTIFYICONDATAW nid;
    fill(nid, h);
    bool ok = ::Shell_NotifyIconW(NIM_ADD, &nid);
    // The version belongs to the icon, so it is set after each add; proc depends on it when it
    // reads the event from the low word.
    if (ok) {
      nid.uVersion = NOTIFYICON_VERSION_4;
      ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
    }
    std::lock_guard lock(mu);
    shown = ok;
  }

  void modifyIcon(HWND h) {
    NOTIFYICONDATAW nid;
    fill(nid, h);
    // Changing fails when the taskbar no longer has the icon, so it is added anew.
    if (!::Shell_NotifyIconW(NIM_MODIFY, &nid)) addIcon(h);
  }

  void removeIcon(HWND h) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = h;
    nid.uID = kIconID;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    std::lock_guard lock(mu);
    shown = false;
  }

  // Works on a copy of the menu, because TrackPopupMenu dispatches messages while the menu is
  // open: a kMenuChanged arriving then takes mu on this same thread.
  void showMenu(HWND h) {
    systray::Menu m;
    {
      std::lock_guard lock(mu);
      m = menu;
    }
    HMENU pop = ::CreatePopupMenu();
    ::AppendMenuW(pop, MF_STRING | MF_GRAYED, systray::kCommandStatus, win::Widen(m.status).c_str());
    if (!m.folders.empty()) ::AppendMenuW(pop, MF_SEPARATOR, 0, nullptr);
    // Folder i gets the command kCommandFolder + i; folders whose command would pass
    // kCommandFolderLast are left out.
    for (size_t i = 0; i < m.folders.size() && systray::kCommandFolder + static_cast<int>(i) <= systray::kCommandFolderLast; i++)
      ::AppendMenuW(pop, MF_STRING, systray::kCommandFolder + static_cast<UINT_PTR>(i),
                    win::Widen(m.folders[i].label).c_str());
    ::AppendMenuW(pop, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(pop, MF_STRING, systray::kCommandOpen, win::Widen(m.openLabel).c_str());
    ::AppendMenuW(pop, MF_STRING, systray::kCommandQuit, win::Widen(m.quitLabel).c_str());
    POINT pt{};
    ::GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if its window is in front.
    ::SetForegroundWindow(h);
    // TPM_RETURNCMD makes the call return the chosen command, or 0 if the menu was dismissed.
    int cmd = ::TrackPopupMenu(pop, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, h, nullptr);
    ::PostMessageW(h, WM_NULL, 0, 0);
    ::DestroyMenu(pop);
    // Called without mu held, so choose may itself call Update.
    if (cmd > 0 && cmd != systray::kCommandStatus && choose) choose(cmd);
  }

  void run() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    ::RegisterClassExW(&wc);  // a second tray finds it registered
    // Registered before the window exists, since proc compares each message with it; left at 0 it
    // would match WM_NULL.
    taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    // this travels as lpCreateParams, from which proc takes it in WM_NCCREATE.
    HWND h = ::CreateWindowExW(0, kClassName, L"Velkaris", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (h) addIcon(h);
    {
      std::lock_guard lock(mu);
      hwnd = h;
      // Set even when no window could be created, or Start would wait forever.
      started = true;
    }
    cv.notify_all();
    if (!h) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    std::lock_guard lock(mu);
    // From here on Update posts nothing to the destroyed window.
    hwnd = nullptr;
  }

  const std::function<void(int)> choose;
  std::mutex mu;
  std::condition_variable cv;
  systray::Menu menu;
  // The notice seen by the latest fill, not the latest one passed to Update.
  std::string lastNotice;
  HWND hwnd = nullptr;
  bool started = false;
  bool shown = false;
  // Written and read on the tray thread only, hence without mu.
  UINT taskbarCreated = 0;
  std::thread thread;
};

}  // namespace

std::unique_ptr<TrayBackend> NewWin32Tray(std::function<void(int)> choose) {
  return std::make_unique<Win32Tray>(std::move(choose));
}

}  // namespace velkaris::platform
