#include "system/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace velkaris::systest {

namespace fs = std::filesystem;

Device::Device(fs::path root, std::string name, int listenPort)
    : root(std::move(root)), home(this->root / name), name(std::move(name)), listenPort(listenPort) {
  fs::create_directories(DataDir());
  testutil::WriteFile(DataDir() / "config.json",
                      "{\"device_name\": \"" + this->name + "\", \"listen_port\": " +
                          std::to_string(listenPort) + "}");
}

Device::~Device() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // the stream ended with the process
  if (watcher.joinable()) watcher.join();
}

void Device::WatchEvents() {
  watcher = std::thread([this, h = host, p = port, t = token] {
    httplib::Client c(h, p);
    c.set_read_timeout(60);
    (void)c.Get("/api/events", {{"Authorization", "Bearer " + t}}, [&](const char* data, size_t n) {
      std::lock_guard lock(eventsMu);
      events.append(data, n);
      return true;
    });
  });
  if (!testutil::WaitFor([&] { return Events().find(": subscribed") != std::string::npos; })) ADD_FAILURE() << name << ": no event stream";
}

std::string Device::Events() {
  std::lock_guard lock(eventsMu);
  return events;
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
  fs::remove(urlFile);
  // the previous run's lines must not pass for this one's
  fs::remove(DataDir() / "velkaris.log");
  const std::string out = (root / (name + ".out")).string();
  pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELKARIS_HEADLESS", "1", 1);
    ::setenv("VELKARIS_GUI_ADDR", "127.0.0.1:0", 1);
    ::execl(VELKARIS_BINARY, VELKARIS_BINARY, static_cast<char*>(nullptr));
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

int Device::WaitExit(std::chrono::milliseconds limit) {
  int status = -1;
  if (!testutil::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  pid = -1;
  return status;
}

int Device::Quit() {
  std::string err;
  Call("QuitApp", Json::array(), &err);
  int status = WaitExit(std::chrono::seconds(20));
  if (status == -1) ADD_FAILURE() << name << " did not exit after QuitApp";
  return status;
}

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

}  // namespace velkaris::systest
