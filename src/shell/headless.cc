#include "shell/headless.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "config/config.h"
#include "page_assets.h"
#include "platform/desktop_shell.h"
#include "platform/files.h"

namespace velkaris::shell {

namespace fs = std::filesystem;

namespace {

bool isHexToken(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "host:port" or "[v6]:port" into its parts; the host keeps no brackets.
base::Result<std::pair<std::string, int>> splitAddr(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return base::Fail("invalid address " + base::Quote(addr));
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return base::Fail("invalid address " + base::Quote(addr));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::Fail("invalid address " + base::Quote(addr));
  int p = std::stoi(port);
  if (p > 65535) return base::Fail("invalid address " + base::Quote(addr));
  return std::pair{host, p};
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// One open event stream. Events queue here until its connection's worker writes
// them; a reader that falls far behind loses the oldest ones rather than growing
// the queue without end.
struct subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};
constexpr size_t kMaxQueuedEvents = 1024;
constexpr auto kStartupWait = std::chrono::seconds(10);

// Set while this thread runs a bound method for the bridge: what the method
// asked to run after its reply. The server's logger runs it on the same thread
// once the reply is written.
thread_local std::function<void()>* afterReplySlot = nullptr;
thread_local std::function<void()> afterWrite;

}  // namespace

void AfterReply(std::function<void()> fn) {
  if (afterReplySlot) *afterReplySlot = std::move(fn);
  else fn();
}

base::Error BadArguments(std::string text) {
  return base::Error::New(std::move(text), base::Kind::Protocol);
}
bool IsBadArguments(const base::Error& e) { return e.Is(base::Kind::Protocol); }

bool HeadlessWanted() {
  const char* h = std::getenv("VELKARIS_HEADLESS");
  if (h && std::string_view(h) == "1") return true;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

std::unique_ptr<Shell> NewShell() {
  if (!HeadlessWanted()) {
    // A display that does not open, or a program built without the desktop
    // libraries, leaves the page to the bridge.
    if (auto desktop = platform::NewDesktopShell()) return desktop;
  }
  return std::make_unique<Headless>(HeadlessOptionsFromEnv());
}

HeadlessOptions HeadlessOptionsFromEnv() {
  HeadlessOptions o;
  const char* addr = std::getenv("VELKARIS_GUI_ADDR");
  o.Addr = addr && *addr ? addr : kDefaultGuiAddr;
  o.DataDir = config::DefaultDataDir();
  return o;
}

base::Result<std::string> LoadOrCreateToken(const std::string& dataDir) {
  const std::string path = (fs::path(dataDir) / "gui_token").string();
  if (auto old = platform::ReadFile(path); old) {
    std::string t = *old;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    if (isHexToken(t)) return t;
  }
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail("generate token: random source failed");
  static const char digits[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : raw) {
    t += digits[b >> 4];
    t += digits[b & 15];
  }
  if (auto s = platform::MkdirAll(dataDir, 0700); !s) return base::Fail(s.error().Wrap("create data dir"));
  if (auto s = platform::WriteFileAtomic(path, t, 0600); !s) return base::Fail(s.error().Wrap("save token"));
  return t;
}

struct Headless::impl {
  HeadlessOptions opts;
  Options options;
  httplib::Server server;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  bool stopping = false;
  bool startedUp = false;  // the start-up hook has returned
  std::string origin;  // "http://host:port" once bound
  std::string token;
  std::set<std::string> allowedHosts;  // lower case "host:port"
  std::set<std::shared_ptr<subscriber>> subs;

  bool hostAllowed(const httplib::Request& req) const {
    auto host = lower(req.get_header_value("Host"));
    std::lock_guard lock(mu);
    return allowedHosts.count(host) > 0;
  }

  // A page of another site, or one reached through a rebound name, never gets
  // this far; the page's own requests name the bridge's origin, or the address
  // it was opened through (the Host, already checked).
  bool originAllowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    const std::string got = lower(req.get_header_value("Origin"));
    if (got == "http://" + lower(req.get_header_value("Host"))) return true;
    std::lock_guard lock(mu);
    return got == lower(origin);
  }

  bool authorised(const httplib::Request& req) const {
    const std::string want = "Bearer " + token;
    const std::string got = req.get_header_value("Authorization");
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  }

  static void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(base::json::Dump(body), "application/json; charset=utf-8");
  }

  void routes() {
    server.set_logger([](const httplib::Request&, const httplib::Response&) {
      if (!afterWrite) return;
      auto fn = std::move(afterWrite);
      afterWrite = nullptr;
      fn();
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      if (!hostAllowed(req)) {
        answer(res, 403, Json{{"error", "forbidden host"}});
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!originAllowed(req)) {
        answer(res, 403, Json{{"error", "forbidden origin"}});
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path.rfind("/api/", 0) == 0 && !authorised(req)) {
        answer(res, 401, Json{{"error", "missing or wrong token"}});
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post(R"(/api/call/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      call(req.matches[1].str(), req.body, res);
    });
    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });
    server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      const PageAsset* asset = FindPageAsset(req.path);
      if (!asset) {
        res.status = 404;
        res.set_content("not found", "text/plain; charset=utf-8");
        return;
      }
      res.set_content(reinterpret_cast<const char*>(asset->data), asset->size,
                      std::string(asset->content_type).c_str());
    });
  }

  void call(const std::string& name, const std::string& body, httplib::Response& res) {
    auto it = options.Bound.find(name);
    if (it == options.Bound.end()) return answer(res, 404, Json{{"error", "unknown method " + name}});
    auto args = base::json::Parse(body);
    if (!args || !args->is_array())
      return answer(res, 400, Json{{"error", "the body must be a JSON array of arguments"}});
    {
      // A call made while start-up runs would mostly hear that nothing is
      // running yet; a short wait gives it the real answer instead. A start-up
      // that hangs still lets calls through, to answer as they can.
      std::unique_lock lock(mu);
      cv.wait_for(lock, kStartupWait, [&] { return startedUp || stopping; });
    }
    std::function<void()> after;
    struct slot {
      explicit slot(std::function<void()>* f) { afterReplySlot = f; }
      ~slot() { afterReplySlot = nullptr; }
    } guard(&after);
    auto out = it->second(*args);
    afterWrite = std::move(after);
    if (!out) {
      if (IsBadArguments(out.error())) return answer(res, 400, Json{{"error", out.error().Text()}});
      return answer(res, 200, Json{{"error", out.error().Text()}});
    }
    answer(res, 200, Json{{"result", std::move(*out)}});
  }

  void events(httplib::Response& res) {
    auto sub = std::make_shared<subscriber>();
    {
      std::lock_guard lock(mu);
      if (stopping) {
        res.status = 503;
        return;
      }
      subs.insert(sub);
    }
    // The first write sends the headers at once, so the page knows it is
    // subscribed before any event happens.
    sub->queue.push_back(": subscribed\n\n");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mu);
          // A comment now and then finds a reader that went away.
          if (!sub->cv.wait_for(lock, std::chrono::seconds(15),
                                [&] { return sub->closed || !sub->queue.empty(); }))
            sub->queue.push_back(": keep-alive\n\n");
          if (sub->closed) return false;
          std::deque<std::string> batch;
          batch.swap(sub->queue);
          lock.unlock();
          for (const auto& e : batch)
            if (!sink.write(e.data(), e.size())) return false;
          return true;
        },
        [this, sub](bool) {
          std::lock_guard lock(mu);
          subs.erase(sub);
        });
  }

  void emit(std::string_view name, std::vector<Json> data) {
    Json msg{{"name", std::string(name)}, {"data", Json::array()}};
    for (auto& v : data) msg["data"].push_back(std::move(v));
    const std::string line = "data: " + base::json::Dump(msg) + "\n\n";
    std::vector<std::shared_ptr<subscriber>> targets;
    {
      std::lock_guard lock(mu);
      targets.assign(subs.begin(), subs.end());
    }
    for (auto& s : targets) {
      std::lock_guard lock(s->mu);
      if (s->queue.size() >= kMaxQueuedEvents) s->queue.pop_front();
      s->queue.push_back(line);
      s->cv.notify_one();
    }
  }

  void closeStreams() {
    std::vector<std::shared_ptr<subscriber>> targets;
    {
      std::lock_guard lock(mu);
      stopping = true;
      targets.assign(subs.begin(), subs.end());
    }
    cv.notify_all();
    for (auto& s : targets) {
      std::lock_guard lock(s->mu);
      s->closed = true;
      s->cv.notify_one();
    }
  }
};

Headless::Headless(HeadlessOptions options) : d(std::make_unique<impl>()) { d->opts = std::move(options); }
Headless::~Headless() = default;

base::Status Headless::Run(Options options) {
  {
    std::lock_guard lock(d->mu);
    d->options = std::move(options);
  }
  auto addr = splitAddr(d->opts.Addr);
  if (!addr) return base::Fail(addr.error().Wrap("gui address"));
  auto [host, port] = *addr;
  auto token = LoadOrCreateToken(d->opts.DataDir);
  if (!token) return base::Fail(token.error());
  d->token = *token;

  // Event streams stay open for as long as a page is shown, each holding a
  // worker; leave room for calls beside a few of them.
  d->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  d->server.set_payload_max_length(1 << 20);
  d->routes();

  int bound = port;
  if (port == 0) {
    bound = d->server.bind_to_any_port(host);
    if (bound < 0) return base::Fail("listen on " + hostPort(host, port) + ": cannot bind");
  } else if (!d->server.bind_to_port(host, port)) {
    return base::Fail("listen on " + hostPort(host, port) + ": cannot bind");
  }
  const std::string self = hostPort(host, bound);
  const std::string url = "http://" + self + "/#token=" + d->token;
  {
    std::lock_guard lock(d->mu);
    d->origin = "http://" + self;
    d->allowedHosts = {lower(self), "localhost:" + std::to_string(bound)};
  }
  if (d->opts.PrintURL) {
    std::printf("GUI: %s\n", url.c_str());
    std::fflush(stdout);
  }
  const std::string urlPath = (fs::path(d->opts.DataDir) / "gui_url").string();
  if (auto s = platform::WriteFileAtomic(urlPath, url, 0600); !s)
    base::Logf("warning: cannot write %s: %s", urlPath.c_str(), s.error().Text().c_str());

  std::atomic<bool> listenerDone{false};
  std::thread listener([this, &listenerDone] {
    d->server.listen_after_bind();
    listenerDone = true;
  });
  std::thread starter([this, self] {
    if (d->options.Hooks.OnStartup) d->options.Hooks.OnStartup(*this);
    {
      std::lock_guard lock(d->mu);
      d->startedUp = true;
    }
    d->cv.notify_all();
    // After start-up, which opens the log file: the address belongs in it, the
    // token never.
    base::Logf("GUI bridge listening on http://%s", self.c_str());
  });
  if (OnListening) OnListening();

  {
    std::unique_lock lock(d->mu);
    d->cv.wait(lock, [&] { return d->quit; });
  }
  d->closeStreams();
  // stop() does nothing until the listener runs; a quit right at the start may
  // come before that.
  while (!listenerDone) {
    d->server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  listener.join();
  starter.join();
  if (d->options.Hooks.OnShutdown) d->options.Hooks.OnShutdown(*this);
  return base::Ok();
}

void Headless::EmitEvent(std::string_view name, std::vector<Json> data) { d->emit(name, std::move(data)); }

void Headless::Quit() {
  std::function<bool(Shell&)> beforeClose;
  {
    std::lock_guard lock(d->mu);
    beforeClose = d->options.Hooks.OnBeforeClose;
  }
  if (beforeClose && beforeClose(*this)) return;
  std::lock_guard lock(d->mu);
  d->quit = true;
  d->cv.notify_all();
}

base::Result<std::string> Headless::SelectDirectory(std::string_view) {
  return base::Fail("bu arayuzde klasor secilemiyor; klasorun yolunu elle yazin");
}

std::string Headless::Origin() const {
  std::lock_guard lock(d->mu);
  return d->origin;
}

std::string Headless::Token() const { return d->token; }

}  // namespace velkaris::shell
