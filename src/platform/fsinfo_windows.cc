/*
 * Reads file information, lists directories and renames through Win32 handles. Stat opens the path
 * and reads everything from that handle. ReadDir opens the directory once, has the system list it
 * by file ID through that handle, and falls back to a name search when the file system rejects
 * that query; either way the result is sorted last. Both listings classify entries with the same
 * helper, so links are reported as links on either route.
 */
#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fsinfo.h"
#include "platform/windows_util.h"

namespace velkaris::platform {

namespace {

// Leaving out a sharing flag would make the open fail while another program holds the file with
// that access, and would block such programs until the handle closes.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
// stops at the link itself instead of its target.
win::Handle openForInfo(const std::wstring& w, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return win::Handle(::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

FileKind kindOf(DWORD attrs, DWORD reparseTag) {
  // The link test comes first because a link to a directory carries the directory attribute too,
  // and would otherwise be walked as a real directory.
  if (win::IsLink(attrs, reparseTag)) return FileKind::Symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::Regular;
}

bool dotName(std::wstring_view n) { return n == L"." || n == L".."; }

// The listing through the directory's handle: names, kinds, sizes, times and
// file IDs in one pass, none of them followed.
base::Result<std::vector<DirEntry>> listById(HANDLE dir, uint64_t volume) {
  std::vector<DirEntry> entries;
  std::vector<unsigned char> buf(64 * 1024);
  // The restart class begins the scan at the first entry. Later calls must use the plain class,
  // which continues where the last buffer ended; repeating the restart would return the first
  // batch forever.
  auto cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      // Carries no step or path; ReadDir adds them, after looking at the errno to decide on the
      // fallback.
      return base::Fail(win::Fail(err));
    }
    cls = FileIdBothDirectoryInfo;
    for (size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      // FileNameLength counts bytes and the name has no terminator: 10 bytes are 5 characters.
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (!dotName(name)) {
        DirEntry d;
        d.Name = win::Narrow(name);
        // For a reparse point the EA size field holds its tag.
        d.Kind = kindOf(e->FileAttributes, e->EaSize);
        d.Info.kind = d.Kind;
        d.Info.size = e->EndOfFile.QuadPart;
        FILETIME ft{static_cast<DWORD>(e->LastWriteTime.LowPart), static_cast<DWORD>(e->LastWriteTime.HighPart)};
        win::UnixTime(ft, d.Info.mtimeSec, d.Info.mtimeNsec);
        d.Info.dev = volume;
        d.Info.ino = static_cast<uint64_t>(e->FileId.QuadPart);
        entries.push_back(std::move(d));
      }
      // The offset is relative to the current record, and zero marks the last one in this buffer,
      // not the end of the directory.
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  return entries;
}

// For file systems that cannot list by ID (some network shares): names and
// kinds from the find calls, the rest from each entry.
base::Result<std::vector<DirEntry>> listByFind(const std::string& dir, bool withInfo) {
  std::wstring pattern = win::FilePath(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(win::LastError("open " + dir));
  std::vector<DirEntry> entries;
  do {
    std::wstring_view name(fd.cFileName);
    // In a do-while loop, continue still evaluates the condition, so the search moves on to the
    // next name.
    if (dotName(name)) continue;
    DirEntry d;
    d.Name = win::Narrow(name);
    // For a reparse point, dwReserved0 holds the tag.
    d.Kind = kindOf(fd.dwFileAttributes, fd.dwReserved0);
    entries.push_back(std::move(d));
  } while (::FindNextFileW(h, &fd));
  // Saved before FindClose, which may overwrite the thread's last error.
  DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return base::Fail(win::Fail(err, "readdirent " + dir));
  if (withInfo) {
    std::vector<DirEntry> kept;
    for (auto& d : entries) {
      auto info = Stat(dir + "/" + d.Name, false);
      if (!info && info.error().Errno() == ENOENT) continue;  // gone since the listing
      if (info) {
        d.Info = *info;
        d.Kind = info->kind;
      } else {
        // The entry stays in the list with its errno, so one unreadable file does not fail the
        // whole listing.
        d.StatErrno = info.error().Errno();
      }
      kept.push_back(std::move(d));
    }
    entries = std::move(kept);
  }
  return entries;
}

}  // namespace

base::Result<FileInfo> Stat(const std::string& path, bool follow) {
  const std::string step = (follow ? "stat " : "lstat ") + path;
  win::Handle h = openForInfo(win::FilePath(path), follow);
  if (!h.valid()) return base::Fail(win::LastError(step));
  auto info = win::InfoOf(h.get());
  if (!info) return base::Fail(info.error().Wrap(step));
  return info;
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir, bool withInfo) {
  const std::wstring w = win::FilePath(dir);
  win::Handle h(::CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return base::Fail(win::LastError("open " + dir));
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h.get(), &bi)) return base::Fail(win::LastError("open " + dir));
  // Opening a regular file succeeds here as well, since FILE_LIST_DIRECTORY is the same access bit
  // as FILE_READ_DATA.
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return base::Fail(base::Error::FromErrno(ENOTDIR, "open " + dir));
  auto entries = listById(h.get(), bi.dwVolumeSerialNumber);
  if (!entries) {
    int err = entries.error().Errno();
    // Only these two errnos lead to the fallback; a failure such as denied access is returned at
    // once. Entries gathered before the failure are discarded, so the second listing cannot
    // produce duplicates.
    if (err != EINVAL && err != ENOSYS) return base::Fail(entries.error().Wrap("readdirent " + dir));
    entries = listByFind(dir, withInfo);
    if (!entries) return entries;
  }
  // std::string compares bytes as unsigned values, so "B" sorts before "a" and non-ASCII names
  // come after ASCII ones.
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

// MOVEFILE_COPY_ALLOWED is not passed either, so a move to another volume fails instead of turning
// into a copy and delete.
base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (win::NameWindowsCannotHold(to)) return base::Fail(win::UnholdableName(to).Wrap("rename " + from + " " + to));
  // Without MOVEFILE_REPLACE_EXISTING the file system itself refuses an existing
  // target, at the moment of the rename.
  if (!::MoveFileExW(win::FilePath(from).c_str(), win::FilePath(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return base::Fail(win::LastError("rename " + from + " " + to));
  return base::Ok();
}

}  // namespace velkaris::platform
