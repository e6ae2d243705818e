/*
 * Translates paths, times, error codes and file facts between the forms Win32 uses and the UTF-8
 * and Unix-like ones of the program. Paths go to the system through FilePath, which adds the
 * extended-length prefix and so must do the clean-up Win32 then skips, and come back through
 * UserPath, which takes the prefix off. FilePath refuses no name; NameWindowsCannotHold is a
 * separate test for that. System errors pass through Fail, which uses ErrnoOf for the kind and
 * adds the system's own words.
 */
#include "platform/windows_util.h"

#include <cerrno>
#include <cwctype>
#include <vector>

namespace velkaris::platform::win {

// The first call only measures, the second fills the buffer. Empty input leaves early because the
// system call treats a length of 0 as an error, and invalid UTF-8 is replaced, not reported.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The separator is required: "C:x" is relative to the current directory of drive C, so it must not
// be taken as absolute.
bool driveAbsolute(std::wstring_view p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
         isSep(p[2]);
}

// Elements of rest, "." dropped and ".." taking the one before it, never above
// the root: what Win32 does to a path without the prefix.
std::wstring cleanElements(std::wstring_view rest) {
  // The views point into `rest`, and nothing is copied until the join. From "a/./b//../c" the "."
  // and the empty element are skipped, ".." takes b away, and the result is "a\c".
  std::vector<std::wstring_view> elems;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) j++;
    std::wstring_view e = rest.substr(i, j - i);
    if (e == L"..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!e.empty() && e != L".") {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::wstring out;
  for (size_t k = 0; k < elems.size(); k++) {
    if (k) out += L'\\';
    out += elems[k];
  }
  return out;
}

}  // namespace

// "C:/a/../b" becomes "\\?\C:\b" and "//srv/share/x" becomes "\\?\UNC\srv\share\x". The prefix
// lifts the usual path length limit but also turns off Win32's own parsing, so separators and dots
// are settled here.
std::wstring FilePath(std::string_view path) {
  std::wstring w = Widen(path);
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;  // already the system's form
  if (driveAbsolute(w)) {
    std::wstring out = L"\\\\?\\";
    out += static_cast<wchar_t>(std::towupper(w[0]));
    out += L":\\";
    out += cleanElements(std::wstring_view(w).substr(3));
    return out;
  }
  if (w.size() > 2 && isSep(w[0]) && isSep(w[1])) {  // \\server\share\...
    return L"\\\\?\\UNC\\" + cleanElements(std::wstring_view(w).substr(2));
  }
  // A relative path cannot carry the prefix, so only its separators are changed and Win32 resolves
  // the rest.
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

namespace {

bool deviceName(std::string_view e) {
  // The name up to its first dot, trailing spaces ignored, as Windows reads it.
  e = e.substr(0, e.find('.'));
  while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
  // Changes ASCII letters only, so the result does not depend on the locale.
  auto upper = [](std::string_view s) {
    std::string u(s);
    for (auto& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  };
  // "nul .txt" gives "NUL" and counts as a device, while "COM0" and "COM10" do not. Sizes are in
  // bytes, so COM with a superscript digit has five: three letters and two of UTF-8.
  const std::string u = upper(e);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$") return true;
  if (u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '1' && u[3] <= '9') return true;
  // COM and LPT with a superscript digit (¹ ² ³) count too.
  if (u.size() == 5 && (u.starts_with("COM") || u.starts_with("LPT")) && static_cast<unsigned char>(u[3]) == 0xC2 &&
      (static_cast<unsigned char>(u[4]) == 0xB9 || static_cast<unsigned char>(u[4]) == 0xB2 ||
       static_cast<unsigned char>(u[4]) == 0xB3))
    return true;
  return false;
}

}  // namespace

bool NameWindowsCannotHold(std::string_view path) {
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) path.remove_prefix(4);
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    // After the last element j is the path's size, so i goes one past it and ends the loop.
    i = j + 1;
    // "." and ".." must leave here, or the test for a trailing dot would reject them.
    if (e.empty() || e == "." || e == "..") continue;
    // Win32 strips trailing dots and spaces, so "a." would end up naming the file "a".
    if (e.back() == '.' || e.back() == ' ' || deviceName(e)) return true;
  }
  return false;
}

base::Error UnholdableName(std::string_view path) {
  return base::Error::FromErrno(EINVAL).Wrap("a name Windows cannot hold: " + std::string(path));
}

std::string UserPath(std::wstring_view p) {
  // Tested before the plain prefix, which it also starts with: "\\?\UNC\srv\x" must give
  // "\\srv\x", not "UNC\srv\x".
  if (p.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + Narrow(p.substr(8));
  if (p.starts_with(L"\\\\?\\")) return Narrow(p.substr(4));
  return Narrow(p);
}

// Several system codes share one errno, so callers can test for a kind of failure but cannot get
// the exact code back. Codes not listed become EIO.
int ErrnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DELETE_PENDING:  // a name whose file is going away
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

base::Error Fail(DWORD err, std::string_view step) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in `buf`, hence the cast and the
  // LocalFree below. Inserts are ignored because no arguments are passed for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = Narrow(std::wstring_view(buf, n));
    // System messages usually end in a full stop and a line break, which would sit badly inside a
    // longer wrapped message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = "system error " + std::to_string(err);
  // The errno link carries the number and kind; the system's words say what happened.
  base::Error e = base::Error::FromErrno(ErrnoOf(err)).Wrap(text);
  if (!step.empty()) return e.Wrap(std::string(step));
  return e;
}

void UnixTime(const FILETIME& ft, int64_t& sec, int64_t& nsec) {
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr int64_t kEpochTicks = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
  int64_t t = ticks - kEpochTicks;
  sec = t / 10000000;
  int64_t rem = t % 10000000;
  // Division rounds towards zero, so times before 1970 need moving down. One tick before the epoch
  // gives sec 0 and rem -1, which become sec -1 and nsec 999999900.
  if (rem < 0) {
    rem += 10000000;
    sec--;
  }
  nsec = rem * 100;
}

// Only symbolic links and mount points, junctions among them, count. Other reparse points are
// treated as the file or directory they appear to be.
bool IsLink(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// To describe a link itself the handle must have been opened without following it; otherwise the
// facts are those of its target.
base::Result<FileInfo> InfoOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return base::Fail(LastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // Failing to read the tag is not an error: with tag 0 the entry is simply not a link.
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) tag.ReparseTag = 0;
  FileInfo fi;
  // The link test comes first because a junction or a directory link carries the directory
  // attribute too.
  if (IsLink(bi.dwFileAttributes, tag.ReparseTag))
    fi.kind = FileKind::Symlink;
  else if (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    fi.kind = FileKind::Directory;
  else if (::GetFileType(h) == FILE_TYPE_DISK)
    fi.kind = FileKind::Regular;
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  UnixTime(bi.ftLastWriteTime, fi.mtimeSec, fi.mtimeNsec);
  // The volume serial and the file index together identify a file, as device and inode do on Unix.
  fi.dev = bi.dwVolumeSerialNumber;
  fi.ino = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return fi;
}

}  // namespace velkaris::platform::win
