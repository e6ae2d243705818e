#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "page_assets.h"
#include "shell/desktop_module.h"
#include "shell/desktop_shell.h"
#include "shell/shell.h"

namespace velkaris::shell {

namespace {

const DesktopModule* loaded = nullptr;

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

const DesktopModule* cannotLoad(const char* why) {
  base::Logf("desktop: cannot load the window: %s", why);
  return nullptr;
}

// The module is written to an anonymous in-memory file and opened from there,
// so the program stays a single file that the updater can replace whole.
const DesktopModule* load() {
  const auto bytes = DesktopModuleBytes();
  const int fd = ::memfd_create("velkaris-desktop", MFD_CLOEXEC);
  if (fd < 0) return cannotLoad(std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return cannotLoad(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Never closed again: GTK cannot be unloaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) return cannotLoad(::dlerror());
  using Entry = const DesktopModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kDesktopModuleEntry));
  if (!entry) return cannotLoad(::dlerror());
  return entry();
}

}  // namespace

std::unique_ptr<Shell> NewDesktopShell() {
  // The window's own first check, made before anything is loaded.
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return nullptr;
  static const DesktopModule* module = load();
  if (!module) return nullptr;
  loaded = module;
  static const DesktopHost host{&FindPageAsset};
  return std::unique_ptr<Shell>(module->newShell(host));
}

systray::Tray* DesktopTray(Shell& s) { return loaded ? loaded->tray(s) : nullptr; }

}  // namespace velkaris::shell
