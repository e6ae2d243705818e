// What every Windows backend needs at the API boundary: UTF-8 paths in, UTF-16
// out, and the system's error numbers as the errno values the portable code
// branches on. Included only by src/platform/*_windows.cc and *_win32.cc.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fsinfo.h"

namespace velkaris::platform::win {

// UTF-8 to UTF-16 and back; invalid UTF-8 becomes U+FFFD, as everywhere else
// a name the program did not make is refused before it reaches a file.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The path as the wide file APIs take it: separators made backslashes, "." and
// ".." resolved as Windows itself resolves them, and an absolute path given the
// \\?\ prefix. With the prefix Windows neither strips trailing dots and spaces
// nor reads "nul" or "con" as devices, so a name reaches exactly the file it
// spells, and paths past MAX_PATH work where the portable code allows them.
std::wstring FilePath(std::string_view path);

// Whether an element of path is a name other Windows programs cannot reach: a
// device name ("nul", "COM1.txt") or one ending in a dot or a space. Such a name
// can be made through the \\?\ form, but Explorer and most programs then
// cannot open, rename or delete it (they strip the ending, or open the device),
// so nothing is created under one.
bool NameWindowsCannotHold(std::string_view path);
// EINVAL with that reason, for the step.
base::Error UnholdableName(std::string_view path);

// A path as the user sees it: the \\?\ or \\?\UNC\ prefix of a path the system
// returned taken off again.
std::string UserPath(std::wstring_view path);

// The errno value the portable code knows a Windows error by. A file held by
// another program (sharing and lock violations) is EBUSY.
int ErrnoOf(DWORD err);
// The error with the system's own words, the errno value and its kind.
base::Error Fail(DWORD err, std::string_view step = {});
inline base::Error LastError(std::string_view step = {}) { return Fail(::GetLastError(), step); }

// 100 ns ticks since 1601 to Unix seconds and the nanoseconds within them.
void UnixTime(const FILETIME& ft, int64_t& sec, int64_t& nsec);

// Whether a reparse point is a link (symbolic link or junction), which the
// program never follows, rather than a placeholder of a cloud drive or the
// like, which reads as the file or directory it stands for.
bool IsLink(DWORD attrs, DWORD reparseTag);
// What an open handle names, links not followed.
base::Result<FileInfo> InfoOf(HANDLE h);

// Closes on scope exit; INVALID_HANDLE_VALUE and null are both "none".
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h; }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE release() {
    HANDLE r = h;
    h = INVALID_HANDLE_VALUE;
    return r;
  }
  void reset(HANDLE n = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h);
    h = n;
  }

 private:
  HANDLE h;
};

}  // namespace velkaris::platform::win

