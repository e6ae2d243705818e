#include <cerrno>
#include <vector>

#include "platform/process.h"
#include "platform/windows_util.h"

#include <shellapi.h>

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

base::Status ReplaceExecutable(const std::string& staged, const std::string& exe) {
  const std::wstring wexe = win::FilePath(exe), wold = win::FilePath(exe + ".old"), wstaged = win::FilePath(staged);
  // The one from the last replace is no longer running.
  ::DeleteFileW(wold.c_str());
  if (!::MoveFileExW(wexe.c_str(), wold.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return base::Fail(win::LastError("rename " + exe + " aside"));
  if (!::MoveFileExW(wstaged.c_str(), wexe.c_str(), MOVEFILE_WRITE_THROUGH)) {
    auto err = win::LastError("rename " + staged);
    // The old program goes back where the next start looks for it.
    ::MoveFileExW(wold.c_str(), wexe.c_str(), MOVEFILE_WRITE_THROUGH);
    return base::Fail(err);
  }
  return base::Ok();
}

namespace {

std::wstring systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH] = {};
  UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
  std::wstring out = (n > 0 && n < MAX_PATH) ? std::wstring(dir, n) : std::wstring(L"C:\\Windows");
  return out + L"\\" + name;
}

}  // namespace

// Explorer with the path as its argument shows a folder; a file is given with
// /select, so that it is shown, not opened, whatever its type.
base::Status OpenInFileManager(const std::string& path) {
  if (path.find('"') != std::string::npos) return base::Fail("open " + path + ": a quote in the path");
  std::wstring target = win::Widen(path);
  for (auto& c : target)
    if (c == L'/') c = L'\\';
  DWORD attrs = ::GetFileAttributesW(win::FilePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(win::LastError("open " + path));
  const std::wstring exe = systemProgram(L"explorer.exe");
  std::wstring cmd = L"\"" + exe + L"\" ";
  cmd += (attrs & FILE_ATTRIBUTE_DIRECTORY) ? L"\"" + target + L"\"" : L"/select,\"" + target + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return base::Fail(win::LastError("open " + path));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return base::Ok();
}

base::Status OpenInBrowser(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return base::Fail("not a web address: " + url);
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == '"') return base::Fail("not a web address: " + url);
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return base::Fail("open " + url + ": the system found no browser (" + std::to_string(r) + ")");
  return base::Ok();
}

void ExitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // never reached: termination of oneself does not return
}

}  // namespace velkaris::platform
