/*
 * Carries out the files.h operations with Win32 calls. Paths pass through win::FilePath on their
 * way to the system, and failures become base errors naming the step and the path. Because other
 * calls can replace the thread's last error, the code either builds the error at once or saves the
 * number first. The atomic write fills and flushes a temporary file beside the target, closes it
 * and moves it over the target. Modes are not applied, since Windows has no such bits.
 */
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <random>
#include <vector>

#include "platform/files.h"
#include "platform/windows_util.h"

namespace velkaris::platform {

namespace {

// Lets other openers read, write, rename or delete the file while a handle here is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The default argument is evaluated at each call, so it picks up the last error as it stands
// there. A caller that makes other system calls in between saves the number and passes it as err.
base::Error failure(const char* op, const std::string& path, DWORD err = ::GetLastError()) {
  return win::Fail(err, std::string(op) + " " + path);
}

// Both slashes separate path elements on Windows, so either may come last.
size_t lastSep(const std::string& path) { return path.find_last_of("/\\"); }

// WriteFile takes a 32-bit length, so the data goes out in pieces of at most 1 GiB: 2.5 GiB needs
// at least three calls. A write that moves nothing counts as a failure, or the loop would never
// end.
bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// The file a symbolic link ends at, as the system names it; the path itself
// when it is no link or the link leads nowhere.
std::string followLinks(const std::string& path) {
  const std::wstring w = win::FilePath(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  // The attributes are those of the link itself, so a plain file is returned here without being
  // opened.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the system follows the link and the handle is
  // on its target. FILE_FLAG_BACKUP_SEMANTICS is needed for a target that is a directory.
  win::Handle h(::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return path;
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // When the buffer is too small the call returns the size it needs, so a count at or above the
  // buffer size means there is no name in it. On success the count leaves out the closing null,
  // and the resize below cuts the buffer to it.
  if (n == 0 || n >= buf.size()) return path;
  buf.resize(n);
  return win::UserPath(buf);
}

// False also when the attributes cannot be read, as for a missing path.
bool isDir(const std::wstring& w) {
  DWORD a = ::GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// The mode has no meaning on Windows: a new directory takes the access list of
// its parent, which under the user's profile is the user's alone.
base::Status MkdirAll(const std::string& path, unsigned mode) {
  // Works from the deepest name upwards: for "C:\a\b" it first calls itself for "C:\a", whose last
  // separator follows the drive, so the recursion ends there.
  const std::wstring w = win::FilePath(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Ok();
    return base::Fail(base::Error::FromErrno(ENOTDIR, "mkdir " + path));
  }
  // Checked only once the path is known not to exist, so a directory already there is accepted
  // whatever its name.
  if (win::NameWindowsCannotHold(path)) return base::Fail(win::UnholdableName(path).Wrap("mkdir"));
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  auto sep = lastSep(trimmed);
  // Stop at a root ("C:\", "\\server\share"): those are never made.
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && trimmed[1] == ':')) {
    std::string parent = trimmed.substr(0, sep);
    if (!(parent.size() == 2 && parent[1] == ':'))
      if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (!::CreateDirectoryW(win::FilePath(trimmed).c_str(), nullptr)) {
    // Saved before isDir, which makes a system call of its own and could replace the error.
    DWORD err = ::GetLastError();
    if (isDir(win::FilePath(trimmed))) return base::Ok();  // made meanwhile by someone else
    return base::Fail(failure("mkdir", path, err));
  }
  return base::Ok();
}

base::Result<std::string> ReadFile(const std::string& path) {
  // Full sharing lets the read go ahead beside another program's open handle, if that handle
  // allows reading too. The sequential flag is a hint for the cache to read ahead.
  win::Handle h(::CreateFileW(win::FilePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) return base::Fail(failure("open", path));
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      return base::Fail(failure("read", path));
    // At the end of the file ReadFile succeeds with a count of 0, so the end is told apart from an
    // error by the count.
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

base::Result<int> OpenTruncated(const std::string& path, unsigned) {
  // CREATE_ALWAYS covers both cases: it makes a missing file and empties an existing one.
  HANDLE h = ::CreateFileW(win::FilePath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(failure("open", path));
  // On success the descriptor owns the handle and closing the descriptor closes both, so
  // CloseHandle is called only when this fails. _O_BINARY asks for bytes to be written without
  // newline translation.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return base::Fail(base::Error::FromErrno(EMFILE, "open " + path));
  }
  return fd;
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned) {
  const std::string target = followLinks(path);
  std::random_device rd;
  std::string tmp;
  win::Handle h;
  // CREATE_NEW never opens an existing file, so a name already taken only costs another try with a
  // new number, 16 at most. Any other error would come back under a new name too, so it ends the
  // loop.
  for (int tries = 0; tries < 16 && !h.valid(); tries++) {
    tmp = target + ".tmp-" + std::to_string(rd() % 1000000000u);
    // Write sharing is left out: others may read or delete the temporary file but not change it
    // while it is being filled.
    h.reset(::CreateFileW(win::FilePath(tmp).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h.valid()) return base::Fail(failure("create temporary file for", target));
  auto fail = [&](const char* op, const std::string& p) {
    // Built first, as the cleanup makes system calls that could replace the last error. The handle
    // is let go before the delete, because Windows keeps a deleted file's name until its last
    // handle closes.
    auto err = failure(op, p);
    h.reset();
    ::DeleteFileW(win::FilePath(tmp).c_str());
    return base::Fail(err);
  };
  if (!writeAll(h.get(), data)) return fail("write", tmp);
  // The contents have to reach the disk before the rename does, or a crash could leave the
  // target's name on incomplete data.
  if (!::FlushFileBuffers(h.get())) return fail("sync", tmp);
  // Taken out of h so that the result of the close can be checked and fail has no handle left to
  // close twice.
  HANDLE closing = h.release();
  if (!::CloseHandle(closing)) return fail("close", tmp);
  // Write-through: the call returns once the rename itself is on disk.
  if (!::MoveFileExW(win::FilePath(tmp).c_str(), win::FilePath(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("rename", target);
  return base::Ok();
}

// Tries the plain delete first and looks at the attributes only after "access denied", which can
// stand for a directory, a read-only file or a real lack of rights.
base::Status RemoveFile(const std::string& path) {
  const std::wstring w = win::FilePath(path);
  if (::DeleteFileW(w.c_str())) return base::Ok();
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      return base::Fail(base::Error::FromErrno(EISDIR, "remove " + path));
    // The read-only attribute guards against a user's slip, not against this
    // program, as a file's mode does not on Linux.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        ::SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (::DeleteFileW(w.c_str())) return base::Ok();
      // Keeps the reason for the second failure before the attributes are put back, so a file that
      // could not be removed stays read-only as it was.
      err = ::GetLastError();
      ::SetFileAttributesW(w.c_str(), attrs);
    }
  }
  return base::Fail(failure("remove", path, err));
}

// RemoveDirectoryW refuses a directory that still has entries, so no check is needed beforehand.
base::Status RemoveDir(const std::string& path) {
  if (!::RemoveDirectoryW(win::FilePath(path).c_str())) return base::Fail(failure("remove", path));
  return base::Ok();
}

// The null security argument gives the directory the access list it inherits from its parent. An
// existing name is an error, unlike in MkdirAll.
base::Status Mkdir(const std::string& path, unsigned) {
  if (win::NameWindowsCannotHold(path)) return base::Fail(win::UnholdableName(path).Wrap("mkdir " + path));
  if (!::CreateDirectoryW(win::FilePath(path).c_str(), nullptr)) return base::Fail(failure("mkdir", path));
  return base::Ok();
}

base::Status HardLink(const std::string& from, const std::string& to) {
  if (win::NameWindowsCannotHold(to)) return base::Fail(win::UnholdableName(to).Wrap("link " + from + " to " + to));
  // CreateHardLinkW takes the new name first, the reverse of this function's order. It fails when
  // that name exists.
  if (!::CreateHardLinkW(win::FilePath(to).c_str(), win::FilePath(from).c_str(), nullptr))
    return base::Fail(failure("link", from + " to " + to));
  return base::Ok();
}

// Turns Unix time into Windows ticks: 1 s and 250 ns become 10000000 + 2 ticks, added to the
// distance between 1601 and 1970.
base::Status SetModTime(const std::string& path, int64_t sec, int64_t nsec) {
  // Only attribute access is asked for, as no data is touched. The two flags let a directory be
  // opened, and a link itself instead of its target.
  win::Handle h(::CreateFileW(win::FilePath(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return base::Fail(failure("chtimes", path));
  // 100 ns ticks since 1601: the nanoseconds below that are lost, as NTFS keeps no more.
  const int64_t ticks = sec * 10000000 + nsec / 100 + 116444736000000000LL;
  // FILETIME holds the count as two 32-bit halves, low half first.
  FILETIME ft{static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xffffffffu),
              static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  // The null leaves the creation time alone; access and write time get the same value.
  if (!::SetFileTime(h.get(), nullptr, &ft, &ft)) return base::Fail(failure("chtimes", path));
  return base::Ok();
}

// Windows keeps no permission bits; the read-only attribute is their one trace.
base::Status CopyPermissions(const std::string& from, const std::string& to) {
  DWORD src = ::GetFileAttributesW(win::FilePath(from).c_str());
  if (src == INVALID_FILE_ATTRIBUTES) return base::Fail(failure("lstat", from));
  const std::wstring w = win::FilePath(to);
  DWORD dst = ::GetFileAttributesW(w.c_str());
  if (dst == INVALID_FILE_ATTRIBUTES) return base::Fail(failure("chmod", to));
  // Only the read-only bit comes from the source; the target's other attributes stay. A read-only
  // source (0x01) and a target with just the archive bit (0x20) give 0x21.
  DWORD want = (dst & ~FILE_ATTRIBUTE_READONLY) | (src & FILE_ATTRIBUTE_READONLY);
  // Nothing is written when the bit already matches. A target whose only attribute was read-only
  // ends at 0, and FILE_ATTRIBUTE_NORMAL is how Windows spells "no attributes".
  if (want != dst && !::SetFileAttributesW(w.c_str(), want == 0 ? FILE_ATTRIBUTE_NORMAL : want))
    return base::Fail(failure("chmod", to));
  return base::Ok();
}

// NTFS journals its directory entries, and renames are made write-through:
// there is nothing left for a directory flush to do.
void SyncDir(const std::string&) {}

}  // namespace velkaris::platform
