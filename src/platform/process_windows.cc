#include <cerrno>
#include <vector>

#include "platform/process.h"
#include "platform/windows_util.h"

namespace velkaris::platform {

namespace {

// A command line of the path alone, quoted as CommandLineToArgvW reads it back.
std::wstring commandLine(const std::wstring& exe) {
  std::wstring out = L"\"";
  for (wchar_t c : exe)
    if (c != L'"') out += c;  // a path holds no quote; none may end the argument early
  out += L'"';
  return out;
}

base::Status start(const std::string& path) {
  const std::wstring exe = win::Widen(path);
  std::wstring cmd = commandLine(exe);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle is inherited: the new program must find the listening socket,
  // the database and the log free, as a fresh start does.
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi))
    return base::Fail(win::LastError("start " + path));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return base::Ok();
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(win::LastError("executable path"));
    if (n < buf.size()) {
      buf.resize(n);
      return win::UserPath(buf);
    }
    if (buf.size() >= 32768) return base::Fail(base::Error::FromErrno(ENAMETOOLONG, "executable path"));
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> ResolveSymlinks(const std::string& path) {
  win::Handle h(::CreateFileW(win::FilePath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return base::Fail(win::LastError("realpath " + path));
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= buf.size()) return base::Fail(win::LastError("realpath " + path));
  buf.resize(n);
  return win::UserPath(buf);
}

// Access lists decide, not attributes: the only sure answer is to create a
// file there, which goes again when its handle closes.
bool DirWritable(const std::string& dir) {
  std::wstring probe = win::FilePath(dir);
  if (!probe.empty() && probe.back() != L'\\') probe += L'\\';
  probe += L".velkaris-write-probe-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_EXISTS;
  ::CloseHandle(h);
  return true;
}

// Windows cannot put a new image into a running process: the new program starts
// as this one's child and this one ends at once, without destructors, as exec
// would leave them unrun. The child waits for its parent's lock to go.
base::Error ExecReplace(const std::string& path) {
  if (auto s = start(path); !s) return s.error();
  ExitNow(0);
}

base::Status StartDetached(const std::string& path) { return start(path); }

void ExitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // never reached: termination of oneself does not return
}

}  // namespace velkaris::platform
