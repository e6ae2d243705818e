/*
 * Starts the real program as a child process with its own home directory and drives it over its
 * local HTTP API. Start has to come first: it reads host, port and token from a file the process
 * writes, and WatchEvents and Call need them. A reader thread collects the event stream under
 * eventsMu. The free functions turn folder contents into maps of path to size and hash, so that
 * WaitForTree can poll until several devices hold the same files.
 */
#include "system/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "block/sha256.h"
#include "testutil/testutil.h"

namespace velkaris::systest {

namespace fs = std::filesystem;

// home uses this->root because the parameter root has been moved from by then, and the parameter
// name before that is moved too. Members are initialised in declaration order, so the class must
// declare root, home and name in that order.
Device::Device(fs::path root, std::string name, int listenPort)
    : root(std::move(root)), home(this->root / name), name(std::move(name)), listenPort(listenPort) {
  fs::create_directories(DataDir());
  testutil::WriteFile(DataDir() / "config.json",
                      "{\"device_name\": \"" + this->name + "\", \"listen_port\": " +
                          std::to_string(listenPort) + "}");
}

Device::~Device() {
  // pid is -1 once the process has been reaped, and kill with -1 would signal every process the
  // user may signal.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // the stream ended with the process
  if (watcher.joinable()) watcher.join();
}

// The thread gets copies of host, port and token because a later Start rewrites the members. It is
// joined only in the destructor, and assigning to a joinable std::thread terminates the program,
// so call this at most once per Device.
void Device::WatchEvents() {
  watcher = std::thread([this, h = host, p = port, t = token] {
    httplib::Client c(h, p);
    c.set_read_timeout(60);
    (void)c.Get("/api/events", {{"Authorization", "Bearer " + t}}, [&](const char* data, size_t n) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(eventsMu);
      events.append(data, n);
      // Chunks can end in the middle of a line. From "data: a\nda" the line "data: a" is stored
      // and "da" waits for the next chunk.
      partialLine.append(data, n);
      for (size_t nl; (nl = partialLine.find('\n')) != std::string::npos;) {
        std::string line = partialLine.substr(0, nl);
        partialLine.erase(0, nl + 1);
        if (line.starts_with("data:")) eventLines.push_back({now, std::move(line)});
      }
      return true;
    });
  });
  // Waiting for the subscription keeps events caused by the caller's next step from being missed.
  if (!testutil::WaitFor([&] { return Events().find(": subscribed") != std::string::npos; })) ADD_FAILURE() << name << ": no event stream";
}

std::string Device::Events() {
  std::lock_guard lock(eventsMu);
  return events;
}

std::vector<Device::Event> Device::EventLines() {
  std::lock_guard lock(eventsMu);
  return eventLines;
}

std::string Device::Log() const {
  auto p = DataDir() / "velkaris.log";
  return fs::exists(p) ? testutil::ReadFile(p) : "";
}

std::string Device::Output() const {
  auto p = root / (name + ".out");
  return fs::exists(p) ? testutil::ReadFile(p) : "";
}

bool Device::Start(bool untilStarted) {
  const fs::path urlFile = DataDir() / "gui_url";
  // An old gui_url would satisfy the wait below at once and hand over the previous run's port and
  // token.
  fs::remove(urlFile);
  // the previous run's lines must not pass for this one's
  fs::remove(DataDir() / "velkaris.log");
  const std::string out = (root / (name + ".out")).string();
  pid = ::fork();
  if (pid == 0) {
    // every run's output stays, so a sanitizer report of an earlier run is kept
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELKARIS_HEADLESS", "1", 1);
    ::setenv("VELKARIS_GUI_ADDR", "127.0.0.1:0", 1);
    ::execl(VELKARIS_BINARY, VELKARIS_BINARY, static_cast<char*>(nullptr));
    // Reached only if execl failed. _Exit leaves without running the exit handlers copied from the
    // test process.
    std::_Exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (!testutil::WaitFor([&] { return fs::exists(urlFile) && !testutil::ReadFile(urlFile).empty(); },
                         std::chrono::seconds(20))) {
    ADD_FAILURE() << name << ": no gui_url; output: " << Output();
    return false;
  }
  // "http://HOST:PORT/#token=TOKEN"
  const std::string url = testutil::ReadFile(urlFile);
  const auto hostStart = url.find("//") + 2;
  const auto colon = url.find(':', hostStart);
  const auto slash = url.find('/', colon);
  host = url.substr(hostStart, colon - hostStart);
  port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  token = url.substr(url.find("token=") + 6);
  if (Output().find("GUI: " + url) == std::string::npos) ADD_FAILURE() << name << ": URL not printed";
  if (!untilStarted) return true;
  bool ready = testutil::WaitFor(
      [&] { return Log().find("Velkaris started. Device ID: ") != std::string::npos; }, std::chrono::seconds(20));
  if (!ready) ADD_FAILURE() << name << ": start-up did not finish; log: " << Log();
  return ready;
}

// Returns the raw wait status, not the exit code: exit(1) gives 256 on Linux, and -1 means the
// limit passed. After a timeout pid is kept, so the destructor can still kill the process; after
// an exit it is cleared, since the number may be reused.
int Device::WaitExit(std::chrono::milliseconds limit) {
  int status = -1;
  if (!testutil::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  pid = -1;
  return status;
}

void Device::Kill() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Cached after the first good answer, so it also works once the process is gone; a failed call
// leaves id empty and is tried again.
std::string Device::ID() {
  if (id.empty()) {
    Json info = Call("GetDeviceInfo");
    if (info.is_object() && info["id"].is_string()) id = info["id"].get<std::string>();
  }
  return id;
}

std::string Device::Share(const fs::path& dir, const std::string& label) {
  fs::create_directories(dir);
  std::string err;
  Json key = Call("AddFolder", Json::array({label, dir.string(), false}), &err);
  if (!err.empty() || !key.is_string()) {
    ADD_FAILURE() << name << " AddFolder: " << err;
    return "";
  }
  return key.get<std::string>();
}

bool Device::Join(const std::string& key, const fs::path& dir, const std::string& label) {
  std::string err;
  Call("JoinFolder", Json::array({key, label, dir.string(), false}), &err);
  if (!err.empty()) ADD_FAILURE() << name << " JoinFolder: " << err;
  return err.empty();
}

bool Device::Dial(Device& other) {
  Json addr = other.Call("GetNodeAddr");
  if (!addr.is_string() || addr.get<std::string>().empty()) {
    ADD_FAILURE() << other.name << " has no address";
    return false;
  }
  std::string err;
  Call("ConnectToPeer", Json::array({addr}), &err);
  if (!err.empty()) ADD_FAILURE() << name << " ConnectToPeer: " << err;
  return err.empty();
}

bool Device::WaitConnected(Device& other, const std::string& folder, std::chrono::milliseconds limit) {
  const std::string want = other.ID();
  bool ok = testutil::WaitFor(
      [&] {
        Json peers = Call("GetFolderPeers", Json::array({folder}));
        if (!peers.is_array()) return false;
        for (const auto& p : peers)
          if (p["id"] == want && p["connected"] == true) return true;
        return false;
      },
      limit);
  if (!ok) ADD_FAILURE() << name << " never saw " << other.name << " connected; log:\n" << Log();
  return ok;
}

int Device::Quit() {
  std::string err;
  Call("QuitApp", Json::array(), &err);
  int status = WaitExit(std::chrono::seconds(20));
  if (status == -1) ADD_FAILURE() << name << " did not exit after QuitApp";
  return status;
}

// A transport error, a status other than 200 or an unparsable body is recorded as a test failure
// and returns null, leaving *error as it was. An error named in a good reply goes to *error if
// given, else it is a test failure too.
Json Device::Call(const std::string& method, const Json& args, std::string* error) {
  httplib::Client c(host, port);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  auto res = c.Post("/api/call/" + method, {{"Authorization", "Bearer " + token}}, base::json::Dump(args),
                    "application/json");
  if (!res) {
    ADD_FAILURE() << name << " " << method << ": " << httplib::to_string(res.error());
    return nullptr;
  }
  if (res->status != 200) {
    ADD_FAILURE() << name << " " << method << ": HTTP " << res->status << " " << res->body;
    return nullptr;
  }
  auto body = base::json::Parse(res->body);
  if (!body) {
    ADD_FAILURE() << name << " " << method << ": " << res->body;
    return nullptr;
  }
  std::string e = body->contains("error") ? (*body)["error"].get<std::string>() : "";
  if (error) *error = e;
  else if (!e.empty()) ADD_FAILURE() << name << " " << method << ": " << e;
  return body->contains("result") ? (*body)["result"] : Json(nullptr);
}

namespace {

// WaitForTree reads the same trees again and again, so hashes are cached by device, inode, size
// and modification time. The mutex is not held while hashing, so two threads may hash the same
// file at once.
std::string hashFile(const fs::path& p, const struct stat& st) {
  using Key = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;
  static std::mutex mu;
  static std::map<Key, std::string> known;
  const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return "unreadable";
  block::Sha256 h;
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.Update(buf.data(), static_cast<size_t>(in.gcount()));
    total += in.gcount();
  }
  std::string out = "f " + std::to_string(total) + " " + h.FinishHex();
  // a file written meanwhile is hashed again next time
  struct stat after {};
  if (::stat(p.c_str(), &after) == 0 && after.st_size == st.st_size && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
      after.st_mtim.tv_nsec == st.st_mtim.tv_nsec && total == st.st_size) {
    std::lock_guard lock(mu);
    known[key] = out;
  }
  return out;
}

}  // namespace

// A missing root gives an empty tree, and an error on the way ends the listing with what was found
// so far.
Tree ReadTree(const fs::path& root) {
  Tree t;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string rel = p.lexically_relative(root).generic_string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link becomes "special" whatever it points to.
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone while listed
    std::string entry;
    if (S_ISDIR(st.st_mode)) entry = "d";
    else if (S_ISREG(st.st_mode)) entry = hashFile(p, st);
    else entry = "special";
    // One part with a leading dot is enough: .git/config is hidden by its first part. This is
    // tested before the conflict marker, so a conflict copy inside .git counts as hidden.
    bool hidden = false;
    for (const auto& part : fs::path(rel)) hidden = hidden || part.string().starts_with(".");
    if (hidden) t.hidden[rel] = entry;
    else if (p.filename().string().find(".sync-conflict-") != std::string::npos) t.conflicts[rel] = entry;
    else t.synced[rel] = entry;
  }
  return t;
}

// Has to build the same text as hashFile, since the two are compared as strings; "abc" gives "f 3
// " and 64 hex digits.
std::string FileEntry(std::string_view content) {
  block::Sha256 h;
  h.Update(content.data(), content.size());
  return "f " + std::to_string(content.size()) + " " + h.FinishHex();
}

std::string Describe(const std::map<std::string, std::string>& entries) {
  std::ostringstream out;
  for (const auto& [path, e] : entries) out << "  " << path << ": " << e.substr(0, 24) << "\n";
  return out.str();
}

// All folders have to match in the same pass. Only synced entries count, so hidden files and
// conflict copies don't prevent a match, while directories need a "d" entry in want.
bool WaitForTree(const std::vector<std::pair<Device*, fs::path>>& folders,
                 const std::map<std::string, std::string>& want, std::chrono::milliseconds limit) {
  bool ok = testutil::WaitFor(
      [&] {
        for (const auto& [d, dir] : folders)
          if (ReadTree(dir).synced != want) return false;
        return true;
      },
      limit);
  if (!ok) {
    std::ostringstream msg;
    msg << "wanted:\n" << Describe(want);
    for (const auto& [d, dir] : folders)
      msg << dir.filename().string() << " holds:\n" << Describe(ReadTree(dir).synced) << "log:\n" << d->Log() << "\n";
    ADD_FAILURE() << msg.str();
  }
  return ok;
}

}  // namespace velkaris::systest
