/*
 * Reads file information, lists directories and renames without replacing, using POSIX calls and
 * Linux's renameat2. Stat and ReadDir share one conversion from struct stat, so kinds and times
 * mean the same from either. ReadDir collects its entries in a single pass over the open directory
 * and sorts them at the end. RenameNoReplace tries an atomic rename first and falls back step by
 * step where that is not supported.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fsinfo.h"

namespace velkaris::platform {

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode)) {
    fi.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    fi.kind = FileKind::Symlink;
  }
  fi.size = st.st_size;
  fi.mtimeSec = st.st_mtim.tv_sec;
  fi.mtimeNsec = st.st_mtim.tv_nsec;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

}  // namespace

base::Result<FileInfo> Stat(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, (follow ? "stat " : "lstat ") + path));
  return infoOf(st);
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir, bool withInfo) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno(errno, "open " + dir));
  const int fd = ::dirfd(d);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return base::Fail(base::Error::FromErrno(err, "readdirent " + dir));
      }
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    DirEntry entry{n, FileKind::Other};
    switch (e->d_type) {
      case DT_REG: entry.Kind = FileKind::Regular; break;
      case DT_DIR: entry.Kind = FileKind::Directory; break;
      case DT_LNK: entry.Kind = FileKind::Symlink; break;
      default: break;
    }
    // Some file systems report DT_UNKNOWN, so finding the kind then takes a stat even without
    // withInfo.
    if (withInfo || e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.Info = infoOf(st);
        entry.Kind = entry.Info.kind;
      } else if (errno == ENOENT) {
        continue;  // gone since the listing
      } else {
        // The entry stays in the list with the kind the listing gave, so the caller still learns
        // that the name exists.
        entry.StatErrno = errno;
      }
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  auto fail = [&](int err) {
    return base::Fail(base::Error::FromErrno(err, "rename " + from + " " + to));
  };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return base::Ok();
  // Other errors are final, EEXIST among them; only an unsupported flag or call leads on to the
  // fallbacks.
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  // A file system without the flag: a hard link can't replace either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return base::Ok();
    // The new link is taken back so that the file keeps just its old name; errno is saved because
    // that unlink may change it.
    int err = errno;
    ::unlink(to.c_str());
    return fail(err);
  }
  if (errno == EEXIST) return fail(EEXIST);
  // Directories and file systems without hard links: check, then rename. A name
  // created in between would be replaced; nothing better exists there.
  struct stat st;
  // lstat, so that a dangling link at the target also counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return base::Ok();
}

}  // namespace velkaris::platform
