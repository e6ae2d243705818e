// Files through handles. Every handle is opened with FILE_SHARE_READ, WRITE and
// DELETE: the rest of the program expects what POSIX gives, that an open file
// keeps nobody else from reading, writing, renaming or removing it. What other
// programs hold without sharing comes back as EBUSY, which the held-file rule
// retries.
#include <cerrno>
#include <vector>

#include "platform/file_io.h"
#include "platform/windows_util.h"

namespace velkaris::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One ReadFile or WriteFile moves at most this much; the loops do the rest.
constexpr std::size_t kMaxChunk = 1u << 30;

base::Error errnoErr(int err, std::string_view step = {}) { return base::Error::FromErrno(err, step); }

OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return ov;
}

class systemFile final : public File {
 public:
  explicit systemFile(win::Handle h) : h(std::move(h)) {}

  base::Result<std::size_t> ReadAt(std::int64_t offset, void* buf, std::size_t n) override {
    if (offset < 0) return base::Fail(errnoErr(EINVAL, "seek"));
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
      OVERLAPPED ov = at(offset + static_cast<std::int64_t>(got));
      DWORD want = static_cast<DWORD>(std::min(n - got, kMaxChunk));
      DWORD r = 0;
      if (!::ReadFile(h.get(), p + got, want, &r, &ov)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        return base::Fail(win::Fail(err));
      }
      if (r == 0) break;
      got += r;
    }
    return got;
  }

  base::Status WriteAt(std::int64_t offset, const void* buf, std::size_t n) override {
    if (offset < 0) return base::Fail(errnoErr(EINVAL, "seek"));
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      OVERLAPPED ov = at(offset + static_cast<std::int64_t>(done));
      DWORD want = static_cast<DWORD>(std::min(n - done, kMaxChunk));
      DWORD w = 0;
      if (!::WriteFile(h.get(), p + done, want, &w, &ov)) return base::Fail(win::LastError());
      if (w == 0) return base::Fail(errnoErr(EIO));
      done += w;
    }
    return base::Ok();
  }

  base::Status Truncate(std::int64_t size) override {
    if (size < 0) return base::Fail(errnoErr(EINVAL));
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = size;
    if (!::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof))
      return base::Fail(win::LastError());
    return base::Ok();
  }

  base::Status Sync() override {
    if (!::FlushFileBuffers(h.get())) return base::Fail(win::LastError());
    return base::Ok();
  }

  base::Result<FileInfo> Info() override { return win::InfoOf(h.get()); }

  // The cache manager writes behind on its own; reads ahead are asked for at
  // open time or not at all.
  void StartWriteBack(std::int64_t, std::int64_t) override {}
  void AdviseSequential() override {}

  base::Status Close() override {
    HANDLE raw = h.release();
    if (raw != INVALID_HANDLE_VALUE && !::CloseHandle(raw)) return base::Fail(win::LastError());
    return base::Ok();
  }

 private:
  win::Handle h;
};

// Why an open of path failed, told apart from a held file: a directory opened
// as a file answers "access denied" too, and must not be waited on.
base::Error openFailure(DWORD err, const std::wstring& wpath) {
  if (err == ERROR_ACCESS_DENIED) {
    DWORD attrs = ::GetFileAttributesW(wpath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return errnoErr(EISDIR);
  }
  return win::Fail(err);
}

// The element or file under dir with the name elem, opened without following a
// link; it stays open (without delete sharing) so that the name cannot be swapped
// for a link while the walk goes on below it.
base::Result<win::Handle> openElement(const std::wstring& path, bool directory) {
  DWORD share = directory ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : kShareAll;
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  DWORD access = directory ? FILE_READ_ATTRIBUTES : GENERIC_READ;
  win::Handle h(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return base::Fail(openFailure(::GetLastError(), path));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return base::Fail(win::LastError());
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return base::Fail(errnoErr(ELOOP));
  if (directory && !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(errnoErr(ENOTDIR));
  return h;
}

class systemFileIO final : public FileIO {
 public:
  base::Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, bool followLink) override {
    const std::wstring wpath = win::FilePath(path);
    if (mode != OpenMode::Read && win::NameWindowsCannotHold(path) &&
        ::GetFileAttributesW(wpath.c_str()) == INVALID_FILE_ATTRIBUTES)
      return base::Fail(win::UnholdableName(path));
    DWORD access = mode == OpenMode::Read ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE);
    DWORD disposition = mode == OpenMode::Read ? OPEN_EXISTING : OPEN_ALWAYS;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    win::Handle h(::CreateFileW(wpath.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr));
    if (!h.valid()) return base::Fail(openFailure(::GetLastError(), wpath));
    if (!followLink) {
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
          (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && win::IsLink(tag.FileAttributes, tag.ReparseTag))
        return base::Fail(errnoErr(ELOOP));
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return base::Fail(errnoErr(ENXIO));
    return std::make_unique<systemFile>(std::move(h));
  }

  base::Result<std::unique_ptr<File>> OpenBeneath(const std::string& root, std::string_view rel) override {
    std::vector<std::string> elems;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string_view::npos) slash = rel.size();
      std::string_view e = rel.substr(start, slash - start);
      // A backslash is a separator here and a colon names a stream or a drive:
      // either would reach past the checks below.
      if (e.empty() || e == "." || e == ".." || e.find_first_of("\\:") != std::string_view::npos)
        return base::Fail("invalid path element");
      elems.emplace_back(e);
      start = slash + 1;
    }
    std::wstring path = win::FilePath(root);
    std::vector<win::Handle> held;
    auto dir = openElement(path, true);
    if (!dir) return base::Fail(dir.error().Wrap("open folder"));
    held.push_back(std::move(*dir));
    for (size_t i = 0; i + 1 < elems.size(); i++) {
      path += L'\\';
      path += win::Widen(elems[i]);
      auto next = openElement(path, true);
      if (!next) return base::Fail(next.error().Wrap("open directory"));
      held.push_back(std::move(*next));
    }
    path += L'\\';
    path += win::Widen(elems.back());
    auto f = openElement(path, false);
    if (!f) return base::Fail(f.error().Wrap("open file"));
    auto info = win::InfoOf(f->get());
    if (!info) return base::Fail(info.error().Wrap("stat file"));
    if (info->kind != FileKind::Regular) return base::Fail("open file: not a regular file");
    return std::make_unique<systemFile>(std::move(*f));
  }

  base::Status Rename(const std::string& from, const std::string& to, bool replace) override {
    // Never MOVEFILE_COPY_ALLOWED: a rename is atomic or it fails, it never
    // turns into a copy and delete across volumes.
    if (win::NameWindowsCannotHold(to)) return base::Fail(win::UnholdableName(to).Wrap("rename"));
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(win::FilePath(from).c_str(), win::FilePath(to).c_str(), flags))
      return base::Fail(win::LastError("rename"));
    return base::Ok();
  }
};

}  // namespace

base::Result<std::unique_ptr<File>> CreateNewFile(const std::string& path, unsigned) {
  if (win::NameWindowsCannotHold(path)) return base::Fail(win::UnholdableName(path).Wrap("create " + path));
  // CREATE_NEW fails on any existing name, a link included, so the write can
  // never land anywhere but in the new file.
  win::Handle h(::CreateFileW(win::FilePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return base::Fail(win::LastError("create " + path));
  return std::make_unique<systemFile>(std::move(h));
}

base::Result<std::unique_ptr<File>> CreateFresh(const std::string& path, unsigned mode) {
  // DeleteFileW removes a link itself, never what it leads to.
  if (!::DeleteFileW(win::FilePath(path).c_str())) {
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return base::Fail(win::Fail(err, "remove " + path));
  }
  return CreateNewFile(path, mode);
}

FileIO& SystemFileIO() {
  static systemFileIO io;
  return io;
}

// Windows has no openat2; the one backend always walks.
FileIO& SystemFileIOWalking() { return SystemFileIO(); }

}  // namespace velkaris::platform
