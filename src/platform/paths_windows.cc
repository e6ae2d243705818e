#include <cstdlib>

#include "platform/paths.h"
#include "platform/windows_util.h"

#include <shlobj.h>

namespace velkaris::platform {

namespace {

// HOME counts only as a Windows path to an existing directory: a shell from
// MSYS or Cygwin sets it to "/c/Users/..." forms no Windows call can open.
std::string homeFromEnv() {
  const wchar_t* h = ::_wgetenv(L"HOME");
  if (!h || !*h) return {};
  std::wstring_view v(h);
  bool drive = v.size() >= 3 && v[1] == L':' && (v[2] == L'\\' || v[2] == L'/');
  bool unc = v.size() > 2 && (v[0] == L'\\' || v[0] == L'/') && (v[1] == L'\\' || v[1] == L'/');
  if (!drive && !unc) return {};
  DWORD attrs = ::GetFileAttributesW(h);
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return win::Narrow(v);
}

}  // namespace

std::string HomeDir() {
  if (auto env = homeFromEnv(); !env.empty()) return env;
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = win::Narrow(p);
  ::CoTaskMemFree(p);
  if (!out.empty()) return out;
  if (const wchar_t* up = ::_wgetenv(L"USERPROFILE"); up && *up) return win::Narrow(up);
  return {};
}

base::Result<std::string> HostName() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    n = 256;
    if (!::GetComputerNameW(buf, &n)) return base::Fail(win::LastError("hostname"));
  }
  return win::Narrow(std::wstring_view(buf, n));
}

}  // namespace velkaris::platform
