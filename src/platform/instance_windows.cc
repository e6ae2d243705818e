// The instance lock on Windows: LockFileEx on the lock file, and a named pipe
// in place of the local socket, speaking the same one-line protocol. The pipe's
// name comes from the directory's own path, so every start over the same data
// directory finds it; only the current user may open it, and never from another
// machine.
#include <cerrno>
#include <cwctype>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/instance.h"
#include "platform/windows_util.h"

#include <sddl.h>
#include <tlhelp32.h>

namespace velkaris::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 4096;
constexpr auto kServeLimit = std::chrono::seconds(2);
// Locked far past the ID the holder writes at the start: byte-range locks are
// mandatory on Windows, and a later start must still read who holds the file.
constexpr DWORD kLockOffsetHigh = 0x40000000;

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + "/" + name;
}

// \\.\pipe\velkaris-<hash>, the hash of the directory's full path folded to
// upper case as the file system compares names.
std::wstring pipeName(const std::string& dir) {
  std::wstring full = win::FilePath(dir);
  if (HANDLE h = ::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      h != INVALID_HANDLE_VALUE) {
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n > 0 && n < buf.size()) full.assign(buf.data(), n);
    ::CloseHandle(h);
  }
  while (full.size() > 7 && full.back() == L'\\') full.pop_back();
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (wchar_t c : full) {
    wchar_t u = static_cast<wchar_t>(std::towupper(c));
    hash = (hash ^ static_cast<uint16_t>(u)) * 1099511628211ull;
  }
  wchar_t hex[17];
  for (int i = 0; i < 16; i++) hex[i] = L"0123456789abcdef"[(hash >> (60 - 4 * i)) & 15];
  hex[16] = 0;
  return std::wstring(L"\\\\.\\pipe\\velkaris-") + hex;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for an overlapped call on h to finish before deadline (or for stop to
// be set); cancels it otherwise. The bytes moved, or why not.
base::Result<DWORD> finish(HANDLE h, OVERLAPPED& ov, Clock::time_point deadline, HANDLE stop = nullptr) {
  HANDLE waits[2] = {ov.hEvent, stop};
  DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, static_cast<DWORD>(remainingMs(deadline)));
  if (w != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    DWORD ignored = 0;
    ::GetOverlappedResult(h, &ov, &ignored, TRUE);  // the buffer is ours again only after this
    if (w == WAIT_TIMEOUT) return base::Fail("no answer in time");
    return base::Fail("stopped", base::Kind::Cancelled);
  }
  DWORD n = 0;
  if (!::GetOverlappedResult(h, &ov, &n, FALSE)) return base::Fail(win::LastError());
  return n;
}

struct event {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~event() {
    if (h) ::CloseHandle(h);
  }
};

base::Result<std::string> readLine(HANDLE pipe, Clock::time_point deadline, HANDLE stop = nullptr) {
  std::string line;
  char buf[256];
  event ev;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    ::ResetEvent(ev.h);
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &got, &ov)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return base::Fail("closed before a whole line");
      if (err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) return base::Fail(win::Fail(err, "read"));
      auto n = finish(pipe, ov, deadline, stop);
      if (!n) {
        if (n.error().Errno() == EPIPE) return base::Fail("closed before a whole line");
        return base::Fail(n.error());
      }
      got = *n;
    }
    if (got == 0) continue;
    line.append(buf, got);
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxLine) return base::Fail("line too long");
  }
}

base::Status writeAll(HANDLE pipe, std::string_view data, Clock::time_point deadline) {
  event ev;
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    ::ResetEvent(ev.h);
    DWORD n = 0;
    if (!::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &n, &ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return base::Fail(win::Fail(err, "write"));
      auto done = finish(pipe, ov, deadline);
      if (!done) return base::Fail(done.error().Wrap("write"));
      n = *done;
    }
    data.remove_prefix(n);
  }
  return base::Ok();
}

// The user a process runs as, as a string SID; empty when it cannot be told.
std::wstring userOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string buf(len, '\0');
  bool ok = len && ::GetTokenInformation(token, TokenUser, buf.data(), len, &len);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!ok || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return {};
  std::wstring out(sid);
  ::LocalFree(sid);
  return out;
}

// The pipe's name can be guessed; another user's program that made it first
// must not be taken for the holder.
base::Status sameUserServes(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return base::Fail(win::LastError("pipe server"));
  win::Handle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  std::wstring theirs = proc.valid() ? userOf(proc.get()) : std::wstring();
  std::wstring mine = userOf(::GetCurrentProcess());
  if (theirs.empty() || mine.empty() || theirs != mine)
    return base::Fail("the pipe is served by another user's program", base::Kind::Permission);
  return base::Ok();
}

// Full access for the user running the program, nobody else; inherited by nothing.
struct ownerOnly {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~ownerOnly() {
    if (sd) ::LocalFree(sd);
  }
  bool make() {
    const std::wstring sid = userOf(::GetCurrentProcess());
    if (sid.empty()) return false;
    std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      return false;
    sa.lpSecurityDescriptor = sd;
    return true;
  }
};

class windowsInstanceLock : public InstanceLock {
 public:
  windowsInstanceLock(win::Handle lockFile, win::Handle listening)
      : lockFile(std::move(lockFile)), listening(std::move(listening)) {}

  ~windowsInstanceLock() override {
    StopServing();
    OVERLAPPED ov{};
    ov.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(lockFile.get(), 0, 1, 0, &ov);
  }

  void Serve(std::function<std::string(const std::string&)> answer) override {
    std::lock_guard lock(mu);
    if (loop.joinable() || !listening.valid() || !stop.h) return;
    loop = std::thread([this, answer = std::move(answer)] { serveLoop(answer); });
  }

  void StopServing() override {
    std::lock_guard lock(mu);
    if (loop.joinable()) {
      ::SetEvent(stop.h);
      loop.join();
    }
    listening.reset();
  }

 private:
  void serveLoop(const std::function<std::string(const std::string&)>& answer) {
    win::Handle& p = listening;
    event connected;
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = connected.h;
      ::ResetEvent(connected.h);
      bool ready = ::ConnectNamedPipe(p.get(), &ov) != 0;
      if (!ready) {
        DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          ready = true;
        } else if (err == ERROR_IO_PENDING) {
          HANDLE waits[2] = {connected.h, stop.h};
          DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          if (w != WAIT_OBJECT_0) {
            ::CancelIoEx(p.get(), &ov);
            DWORD ignored = 0;
            ::GetOverlappedResult(p.get(), &ov, &ignored, TRUE);
            return;
          }
          DWORD ignored = 0;
          ready = ::GetOverlappedResult(p.get(), &ov, &ignored, FALSE) != 0;
        } else if (err != ERROR_NO_DATA) {
          base::Logf("warning: later starts go unanswered: %s", win::Fail(err, "pipe").Text().c_str());
          return;
        }
      }
      if (ready) {
        // One asker at a time; one that says nothing is not waited on for long.
        auto line = readLine(p.get(), Clock::now() + kServeLimit, stop.h);
        if (line) {
          std::string out = answer(*line);
          for (auto& c : out)
            if (c == '\n') c = ' ';
          if (writeAll(p.get(), out + "\n", Clock::now() + kServeLimit)) ::FlushFileBuffers(p.get());
        } else if (line.error().Is(base::Kind::Cancelled)) {
          ::DisconnectNamedPipe(p.get());
          return;
        }
      }
      ::DisconnectNamedPipe(p.get());
      if (::WaitForSingleObject(stop.h, 0) == WAIT_OBJECT_0) return;
    }
  }

  std::mutex mu;
  win::Handle lockFile;
  win::Handle listening;
  event stop;
  std::thread loop;
};

pid_t readHolder(HANDLE h) {
  char buf[32] = {};
  OVERLAPPED ov{};
  DWORD n = 0;
  if (!::ReadFile(h, buf, sizeof buf - 1, &n, &ov) || n == 0) return 0;
  long v = 0;
  for (DWORD i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) {
    v = v * 10 + (buf[i] - '0');
    if (v > 1 << 30) return 0;
  }
  return static_cast<pid_t>(v);
}

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TryLockInstance(const std::string& dir, pid_t* holder) {
  if (holder) *holder = 0;
  const std::string lockPath = join(dir, kInstanceLockName);
  // Not inheritable: a child that outlived this process (a file manager it
  // opened) would otherwise keep the lock after it.
  win::Handle f(::CreateFileW(win::FilePath(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.valid()) return base::Fail(win::LastError("open " + lockPath));
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(f.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      if (holder) *holder = readHolder(f.get());
      return std::unique_ptr<InstanceLock>();
    }
    return base::Fail(win::Fail(err, "lock " + lockPath));
  }
  // Only the holder writes the file, and only its own ID.
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  FILE_END_OF_FILE_INFO eof{};
  OVERLAPPED at{};
  DWORD wrote = 0;
  if (!::SetFileInformationByHandle(f.get(), FileEndOfFileInfo, &eof, sizeof eof) ||
      !::WriteFile(f.get(), pid.data(), static_cast<DWORD>(pid.size()), &wrote, &at) || wrote != pid.size())
    base::Logf("warning: cannot write %s: %s", lockPath.c_str(), win::LastError().Text().c_str());
  // Made now, as the socket is on Linux: a start that asks before Serve is
  // connected and waits for its answer. FILE_FLAG_FIRST_PIPE_INSTANCE: a pipe
  // someone else made beforehand, to listen in the holder's place, makes this
  // fail instead of sharing the name.
  win::Handle listening;
  ownerOnly sec;
  if (!sec.make()) {
    base::Logf("warning: cannot listen for later starts: %s", win::LastError("security descriptor").Text().c_str());
  } else {
    listening.reset(::CreateNamedPipeW(pipeName(dir).c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       4096, 4096, 0, &sec.sa));
    // The lock alone still keeps a second run out; a later start then only
    // hears that this one does not answer.
    if (!listening.valid())
      base::Logf("warning: cannot listen for later starts: %s", win::LastError("pipe").Text().c_str());
  }
  return std::unique_ptr<InstanceLock>(new windowsInstanceLock(std::move(f), std::move(listening)));
}

base::Result<std::string> AskInstance(const std::string& dir, const std::string& request,
                                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::wstring name = pipeName(dir);
  win::Handle p;
  for (;;) {
    // SECURITY_IDENTIFICATION: the holder may learn who asks, never act as them.
    p.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (p.valid()) break;
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return base::Fail(win::Fail(err, "connect " + join(dir, kInstanceSocketName)));
    // Another start is being answered; the pipe takes one at a time.
    if (remainingMs(deadline) == 0) return base::Fail("no answer in time");
    ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min(remainingMs(deadline), 500)));
  }
  if (auto s = sameUserServes(p.get()); !s) return base::Fail(s.error());
  if (auto s = writeAll(p.get(), request + "\n", deadline); !s) return base::Fail(s.error());
  return readLine(p.get(), deadline);
}

pid_t ParentPID() {
  const DWORD self = ::GetCurrentProcessId();
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e))
    if (e.th32ProcessID == self) return static_cast<pid_t>(e.th32ParentProcessID);
  return 0;
}

}  // namespace velkaris::platform
