// The bridge's HTTP server, on Boost.Asio: one network thread runs every
// connection as a coroutine; bound methods run on the task runner, so a call
// that takes long holds a thread of the runner and never the network thread.
//
// A connection is one of:
//   waiting   no complete request header yet (just accepted, or idle between
//             requests); evictable, and cut when the header has not arrived in
//             whole within kHeaderTime, however slowly it trickles in;
//   busy      reading a body (cut after kBodyTime for the whole body), waiting
//             for a call's answer, or writing (cut after kWriteTime per write);
//   streaming an event stream: costs a coroutine and a queue, no thread.
// Each request is judged on its header alone (Host, Origin, then the token for
// /api/, then the body's size) before any of its body is read or any stream is
// set up. Per client address at most kMaxWaitingPerAddr connections wait (a new
// one pushes the longest-waiting out) and kMaxConnsPerAddr are open at all.
//
// Invariants: connection state, the address table and the acceptor are touched
// only on the network thread. `mu` guards what other threads reach: the
// subscriber set, the start-up flag, origin and allowed hosts. Every piece of
// work handed to the task runner holds work on the io_context until it has
// posted its answer, so the network thread's run() ends only once nothing is
// left to come back.
#include "shell/headless.h"

#ifndef _WIN32
#include <fcntl.h>
#endif
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/task.h"
#include "config/config.h"
#include "page_assets.h"
#include "platform/files.h"
#include "shell/desktop_shell.h"

namespace velkaris::shell {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using errorCode = boost::system::error_code;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kHeaderTime = std::chrono::seconds(5);
constexpr auto kBodyTime = std::chrono::seconds(5);
constexpr auto kWriteTime = std::chrono::seconds(10);
// After a refusal the rest of what the client sends is read and dropped for a
// moment, so that closing with unread bytes does not reset the connection
// before the client has read why.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kCommentEvery = std::chrono::seconds(15);
constexpr size_t kMaxHeaderBytes = 16 << 10;
constexpr size_t kMaxHeaderLines = 100;
constexpr uint64_t kMaxBody = 1 << 20;
constexpr size_t kMaxWaitingPerAddr = 32;
constexpr size_t kMaxConnsPerAddr = 256;
constexpr size_t kMaxConns = 1024;
constexpr size_t kMaxStreams = 128;
constexpr size_t kMaxQueuedEvents = 1024;
constexpr auto kStartupWait = std::chrono::seconds(10);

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

// Set while this thread runs a bound method for the bridge: what the method
// asked to run after its reply, which the bridge runs once the reply is written.
thread_local std::function<void()>* afterReplySlot = nullptr;

// ---- requests ----

struct request {
  std::string method, path;
  bool http10 = false;
  bool keepAlive = true;
  bool expectContinue = false;
  uint64_t contentLength = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  bool has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
  }
  std::string get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line and header lines (without the blank line that ends them).
// 0 when the request can be judged, else the status that refuses it.
int parseHead(std::string_view head, request& req) {
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);

  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) return 400;
  if (target.empty() || target[0] != '/') return 400;
  if (version == "HTTP/1.0") req.http10 = true;
  else if (version != "HTTP/1.1") return version.starts_with("HTTP/") ? 505 : 400;
  req.method = std::string(method);
  if (!percentDecode(target.substr(0, target.find('?')), req.path)) return 400;

  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = h.find(':');
    // no folded lines, no space before the colon: each is a known way to make
    // two readers see two different requests
    if (colon == 0 || colon == std::string_view::npos) return 400;
    std::string_view name = h.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return 400;
    if (req.headers.size() >= kMaxHeaderLines) return 431;
    req.headers.emplace_back(lower(std::string(name)), std::string(trim(h.substr(colon + 1))));
  }

  for (const char* once : {"host", "origin", "authorization", "content-length"}) {
    int n = 0;
    for (const auto& [k, v] : req.headers) n += k == once;
    if (n > 1) return 400;
  }
  // Bodies come with their length only: nothing a page sends needs more.
  if (req.has("transfer-encoding")) return 400;
  if (req.has("content-length")) {
    const std::string v = req.get("content-length");
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 400;
    req.contentLength = std::stoull(v);
  }
  bool close = false, keep = false;
  std::string conn = lower(req.get("connection"));
  for (size_t at = 0; at <= conn.size();) {
    auto comma = conn.find(',', at);
    if (comma == std::string::npos) comma = conn.size();
    auto tok = trim(std::string_view(conn).substr(at, comma - at));
    close |= tok == "close";
    keep |= tok == "keep-alive";
    at = comma + 1;
  }
  req.keepAlive = req.http10 ? keep && !close : !close;
  req.expectContinue = lower(req.get("expect")) == "100-continue";
  return 0;
}

// ---- responses ----

struct response {
  int status = 200;
  std::string type;
  std::string body;
  const unsigned char* data = nullptr;  // a page asset, sent from where it lies
  size_t size = 0;
  bool close = false;
  std::function<void()> after;  // runs once the response is written
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "Status";
}

std::string statusLine(int status, bool http10) {
  return std::string(http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " + reason(status) + "\r\n";
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

constexpr char kCommonHeaders[] =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

response jsonAnswer(int status, const Json& body) {
  response r;
  r.status = status;
  r.type = "application/json; charset=utf-8";
  r.body = base::json::Dump(body);
  return r;
}

response textAnswer(int status, std::string text) {
  response r;
  r.status = status;
  r.type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

// One open event stream. Events queue here until its connection's coroutine
// writes them; a reader that falls far behind loses the oldest ones rather than
// growing the queue without end.
struct connection;
struct subscriber {
  std::mutex mu;
  std::deque<std::string> queue;
  bool closed = false;
  std::weak_ptr<connection> conn;  // network thread only
};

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
    if (auto desktop = NewDesktopShell()) return desktop;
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

namespace {

struct addrState {
  size_t total = 0;
  std::list<connection*> waiting;  // oldest first
};

// One accepted connection; lives as long as its coroutine (and the callbacks
// that hold it), network thread only.
struct connection : std::enable_shared_from_this<connection> {
  explicit connection(tcp::socket s) : sock(std::move(s)), watchdog(sock.get_executor()), wake(sock.get_executor()) {}

  tcp::socket sock;
  asio::steady_timer watchdog;  // closes the socket when the current step's time is up
  asio::steady_timer wake;      // event streams: an event queued, or time for a comment
  std::string addr;
  std::string buf;  // received and not used yet
  std::array<char, 4096> scratch{};
  uint64_t armed = 0;
  bool closed = false;
  bool counted = false;
  bool waiting = false;
  bool answering = false;  // a request read whole whose answer is not sent yet
  std::list<connection*>::iterator waitPos;
  std::function<void(connection&)> onClose;  // hands the connection's place back

  // The whole step must be over in `limit`, however the bytes trickle.
  void arm(std::chrono::steady_clock::duration limit) {
    const uint64_t gen = ++armed;
    watchdog.expires_after(limit);
    watchdog.async_wait([w = weak_from_this(), gen](errorCode ec) {
      auto self = w.lock();
      if (ec || !self || self->armed != gen) return;
      self->close();
    });
  }
  void disarm() {
    ++armed;
    watchdog.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    errorCode ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    watchdog.cancel();
    wake.cancel();
    if (onClose) onClose(*this);
  }
  ~connection() {
    if (onClose) onClose(*this);
  }
};

// A program started from this one (a file manager opened for a folder) must
// not keep the bridge's port after this process ends.
#ifdef _WIN32
void keepFromChildren(SOCKET s) {
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}
#else
void keepFromChildren(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
#endif

std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return out;
}

}  // namespace

struct Headless::impl {
  HeadlessOptions opts;
  Options options;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  bool stopping = false;
  bool startedUp = false;  // the start-up hook has returned
  std::string origin;      // "http://host:port" once bound
  std::string token;
  std::set<std::string> allowedHosts;  // lower case "host:port"
  std::set<std::shared_ptr<subscriber>> subs;

  // network thread only; declared before the io_context, so that whatever it
  // still holds when it goes can hand its place back
  std::unordered_map<std::string, addrState> perAddr;
  size_t total = 0;
  std::set<connection*> live;
  bool ioStopping = false;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};

  bool hostAllowed(const request& req) const {
    auto host = lower(req.get("host"));
    std::lock_guard lock(mu);
    return allowedHosts.count(host) > 0;
  }

  // A page of another site, or one reached through a rebound name, never gets
  // this far; the page's own requests name the bridge's origin, or the address
  // it was opened through (the Host, already checked).
  bool originAllowed(const request& req) const {
    if (!req.has("origin")) return true;
    const std::string got = lower(req.get("origin"));
    if (got == "http://" + lower(req.get("host"))) return true;
    std::lock_guard lock(mu);
    return got == lower(origin);
  }

  bool authorised(const request& req) const {
    const std::string want = "Bearer " + token;
    const std::string got = req.get("authorization");
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  }

  // ---- the address table ----

  void release(connection& c) {
    if (!c.counted) return;
    c.counted = false;
    auto it = perAddr.find(c.addr);
    if (it != perAddr.end()) {
      if (c.waiting) it->second.waiting.erase(c.waitPos);
      if (--it->second.total == 0) perAddr.erase(it);
    }
    c.waiting = false;
    total--;
    live.erase(&c);
  }

  void setWaiting(connection& c, bool on) {
    if (!c.counted || c.waiting == on) return;
    auto& a = perAddr[c.addr];
    if (!on) {
      a.waiting.erase(c.waitPos);
      c.waiting = false;
      return;
    }
    c.waitPos = a.waiting.insert(a.waiting.end(), &c);
    c.waiting = true;
    // The longest-waiting goes: a client that holds connections open without
    // asking anything cannot keep a real request out.
    while (a.waiting.size() > kMaxWaitingPerAddr) a.waiting.front()->close();
  }

  // A place for a new connection, or false when there is none.
  bool admit(connection& c) {
    auto& a = perAddr[c.addr];
    if ((a.total >= kMaxConnsPerAddr || total >= kMaxConns) && !a.waiting.empty()) a.waiting.front()->close();
    auto& again = perAddr[c.addr];  // the close may have removed the entry
    if (again.total >= kMaxConnsPerAddr || total >= kMaxConns) {
      if (again.total == 0) perAddr.erase(c.addr);
      return false;
    }
    again.total++;
    total++;
    live.insert(&c);
    c.counted = true;
    c.onClose = [this](connection& x) { release(x); };
    return true;
  }

  // ---- the network thread ----

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple);
      if (ioStopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // out of descriptors or the like: the backlog keeps them a moment
        asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
        (void)co_await pause.async_wait(tuple);
        continue;
      }
      errorCode epErr;
      auto peer = sock.remote_endpoint(epErr);
      if (epErr) continue;
      auto c = std::make_shared<connection>(std::move(sock));
      c->addr = peer.address().to_string();
      if (!admit(*c)) {
        c->close();
        continue;
      }
      keepFromChildren(c->sock.native_handle());
      errorCode ignored;
      c->sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(ioc, serve(c), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          base::Logf("warning: GUI bridge connection: %s", x.what());
        }
      });
    }
  }

  void stopIo() {
    ioStopping = true;
    errorCode ignored;
    acceptor.close(ignored);
    // A call being answered (QuitApp's own, say) still gets its answer; it
    // closes once that is sent, and its write time-out bounds the wait.
    std::vector<connection*> all(live.begin(), live.end());
    for (auto* c : all)
      if (!c->answering) c->close();
  }

  // 0: a whole header parsed into `req`; -1: the connection is gone; else the
  // status that refuses the request.
  asio::awaitable<int> readHead(connection& c, request& req) {
    for (;;) {
      // empty lines before a request are allowed and skipped
      while (c.buf.starts_with("\r\n")) c.buf.erase(0, 2);
      auto end = c.buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (end > kMaxHeaderBytes) co_return 431;
        std::string head = c.buf.substr(0, end);
        c.buf.erase(0, end + 4);
        co_return parseHead(head, req);
      }
      if (c.buf.size() > kMaxHeaderBytes) co_return 431;
      auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(c.scratch), tuple);
      if (ec || c.closed) co_return -1;
      c.buf.append(c.scratch.data(), n);
    }
  }

  asio::awaitable<bool> readBody(connection& c, request& req) {
    const size_t want = static_cast<size_t>(req.contentLength);
    while (c.buf.size() < want) {
      auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(c.scratch), tuple);
      if (ec || c.closed) co_return false;
      c.buf.append(c.scratch.data(), n);
    }
    req.body = c.buf.substr(0, want);
    c.buf.erase(0, want);
    co_return true;
  }

  asio::awaitable<bool> write(connection& c, std::vector<asio::const_buffer> bufs) {
    c.arm(kWriteTime);
    auto [ec, n] = co_await asio::async_write(c.sock, bufs, tuple);
    c.disarm();
    co_return !ec && !c.closed;
  }

  asio::awaitable<bool> write(connection& c, std::string_view data) {
    std::vector<asio::const_buffer> bufs;
    bufs.push_back(asio::buffer(data.data(), data.size()));
    co_return co_await write(c, std::move(bufs));
  }

  // What refuses a request on its header alone, before any body or stream:
  // `bad` from parsing, then Host, Origin, the token for /api/, the body's size.
  std::optional<response> judge(const request& req, int bad) const {
    auto refusal = [](int status, const char* text) {
      Json body = Json::object();
      body["error"] = text;
      return jsonAnswer(status, body);
    };
    if (bad > 0) return refusal(bad, "bad request");
    if (!hostAllowed(req)) return refusal(403, "forbidden host");
    if (!originAllowed(req)) return refusal(403, "forbidden origin");
    if (req.path.starts_with("/api/") && !authorised(req)) return refusal(401, "missing or wrong token");
    if (req.contentLength > kMaxBody) return refusal(413, "request body too large");
    return std::nullopt;
  }

  asio::awaitable<bool> send(connection& c, const request& req, const response& r, bool headOnly) {
    std::string head = statusLine(r.status, req.http10);
    head += kCommonHeaders;
    const size_t length = r.data ? r.size : r.body.size();
    if (!r.type.empty()) head += "Content-Type: " + r.type + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (r.close || !req.keepAlive) head += "Connection: close\r\n";
    else if (req.http10) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    std::vector<asio::const_buffer> bufs{asio::buffer(head)};
    if (!headOnly) {
      if (r.data) bufs.push_back(asio::buffer(r.data, r.size));
      else bufs.push_back(asio::buffer(r.body));
    }
    co_return co_await write(c, std::move(bufs));
  }

  // Answers and ends the connection without reading what the request still
  // has to send.
  asio::awaitable<void> refuse(std::shared_ptr<connection> c, const request& req, response r) {
    r.close = true;
    if (co_await send(*c, req, r, false)) {
      errorCode ignored;
      c->sock.shutdown(tcp::socket::shutdown_send, ignored);
      // answered: its place may go to a new request
      setWaiting(*c, true);
      c->arm(kLingerTime);
      size_t dropped = 0;
      while (dropped < kMaxBody) {
        auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(c->scratch), tuple);
        if (ec || c->closed) break;
        dropped += n;
      }
    }
    c->close();
  }

  asio::awaitable<void> serve(std::shared_ptr<connection> c) {
    for (;;) {
      setWaiting(*c, true);
      c->arm(kHeaderTime);
      request req;
      const int bad = co_await readHead(*c, req);
      setWaiting(*c, false);
      c->disarm();
      if (bad < 0 || c->closed) break;
      if (auto refusal = judge(req, bad)) {
        co_await refuse(c, req, std::move(*refusal));
        co_return;
      }
      if (req.contentLength > 0) {
        if (req.expectContinue && !req.http10) {
          if (!co_await write(*c, kContinue)) break;
        }
        c->arm(kBodyTime);
        const bool whole = co_await readBody(*c, req);
        c->disarm();
        if (!whole) break;
      }

      if (req.path == "/api/events" && req.method == "GET") {
        co_await stream(c, req);
        co_return;
      }
      const bool api = req.path.starts_with("/api/");
      const bool head = req.method == "HEAD";
      c->answering = true;
      response r;
      if (req.method == "POST" && req.path.starts_with("/api/call/") &&
          req.path.find('/', 10) == std::string::npos && req.path.size() > 10) {
        r = co_await call(req.path.substr(10), std::move(req.body));
      } else if ((req.method == "GET" || head) && !api) {
        if (const PageAsset* asset = FindPageAsset(req.path)) {
          r.type = std::string(asset->content_type);
          r.data = asset->data;
          r.size = asset->size;
        } else {
          r = textAnswer(404, "not found");
        }
      } else if (req.method == "GET" || req.method == "POST" || head) {
        r = textAnswer(404, "not found");
      } else {
        r = textAnswer(405, "method not allowed");
        r.close = true;
      }
      if (ioStopping) r.close = true;
      const bool sent = co_await send(*c, req, r, head);
      c->answering = false;
      if (r.after) base::Go(std::move(r.after));
      if (!sent || r.close || !req.keepAlive) break;
    }
    c->close();
  }

  // ---- calls ----

  // Runs `fn` on the task runner; the coroutine goes on with its result on the
  // network thread.
  asio::awaitable<response> onRunner(std::function<response()> fn) {
    auto start = [this, fn = std::move(fn)](auto handler) mutable {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto work = asio::make_work_guard(ioc);
      base::Go([this, fn = std::move(fn), h, work]() mutable {
        auto out = std::make_shared<response>(fn());
        fn = nullptr;
        asio::post(ioc, [h, out] { (*h)(std::move(*out)); });
        h.reset();
        work.reset();
      });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(response)>(std::move(start), asio::use_awaitable);
  }

  asio::awaitable<response> call(std::string name, std::string body) {
    auto it = options.Bound.find(name);
    if (it == options.Bound.end()) co_return jsonAnswer(404, Json{{"error", "unknown method " + name}});
    const Method* method = &it->second;
    auto run = [this, method, body = std::move(body)]() -> response {
      auto args = base::json::Parse(body);
      if (!args || !args->is_array())
        return jsonAnswer(400, Json{{"error", "the body must be a JSON array of arguments"}});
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
      response r;
      try {
        auto out = (*method)(*args);
        if (!out) r = jsonAnswer(IsBadArguments(out.error()) ? 400 : 200, Json{{"error", out.error().Text()}});
        else r = jsonAnswer(200, Json{{"result", std::move(*out)}});
      } catch (const std::exception& e) {
        // a malformed argument the method did not check for; the page sees why
        r = jsonAnswer(500, Json{{"error", std::string(e.what())}});
      }
      r.after = std::move(after);
      return r;
    };
    co_return co_await onRunner(std::move(run));
  }

  // ---- event streams ----

  asio::awaitable<void> stream(std::shared_ptr<connection> c, const request& req) {
    auto sub = std::make_shared<subscriber>();
    sub->conn = c;
    {
      std::lock_guard lock(mu);
      if (!stopping && subs.size() < kMaxStreams) subs.insert(sub);
      else sub = nullptr;
    }
    if (!sub) {
      co_await refuse(c, req, textAnswer(503, ""));
      co_return;
    }
    struct unsubscribe {
      impl* self;
      std::shared_ptr<subscriber> sub;
      ~unsubscribe() {
        std::lock_guard lock(self->mu);
        self->subs.erase(sub);
      }
    } guard{this, sub};

    // Nothing more is read from the client; its end, though, ends the stream at
    // once instead of at the next write.
    watchForEnd(c, sub);

    const bool chunked = !req.http10;
    std::string head = statusLine(200, req.http10);
    head += kCommonHeaders;
    head += "Content-Type: text/event-stream\r\nX-Accel-Buffering: no\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
    head += "\r\n";
    // The headers go out with the first comment, so the page knows it is
    // subscribed before any event happens.
    const std::string first = ": subscribed\n\n";
    head += chunked ? chunk(first) : first;
    bool ok = co_await write(*c, head);
    while (ok) {
      std::deque<std::string> batch;
      {
        std::lock_guard lock(sub->mu);
        if (sub->closed) break;
        batch.swap(sub->queue);
      }
      if (batch.empty()) {
        c->wake.expires_after(kCommentEvery);
        auto [ec] = co_await c->wake.async_wait(tuple);
        if (c->closed) break;
        if (!ec) {
          // a comment now and then finds a reader that went away
          std::lock_guard lock(sub->mu);
          sub->queue.push_back(": keep-alive\n\n");
        }
        continue;
      }
      std::string data;
      for (const auto& e : batch) data += e;
      if (chunked) data = chunk(data);
      ok = co_await write(*c, data);
    }
    if (ok && chunked && !c->closed) {
      (void)co_await write(*c, kLastChunk);
    }
    c->close();
  }

  void watchForEnd(std::shared_ptr<connection> c, std::shared_ptr<subscriber> sub) {
    auto& s = c->sock;
    auto& b = c->scratch;
    s.async_read_some(asio::buffer(b), [this, c = std::move(c), sub = std::move(sub)](errorCode ec, size_t) mutable {
      if (!ec && !c->closed) return watchForEnd(std::move(c), std::move(sub));
      {
        std::lock_guard lock(sub->mu);
        sub->closed = true;
      }
      c->wake.cancel();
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
      {
        std::lock_guard lock(s->mu);
        if (s->queue.size() >= kMaxQueuedEvents) s->queue.pop_front();
        s->queue.push_back(line);
      }
      wakeStream(s);
    }
  }

  void wakeStream(const std::shared_ptr<subscriber>& s) {
    asio::post(ioc, [s] {
      if (auto c = s->conn.lock()) c->wake.cancel();
    });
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
      {
        std::lock_guard lock(s->mu);
        s->closed = true;
      }
      wakeStream(s);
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

  const std::string wanted = hostPort(host, port);
  int bound = 0;
  {
    errorCode ec;
    tcp::resolver resolver(d->ioc);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return base::Fail("listen on " + wanted + ": cannot bind");
    const tcp::endpoint ep = found.begin()->endpoint();
    if (d->acceptor.open(ep.protocol(), ec) || d->acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        d->acceptor.bind(ep, ec) || d->acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      errorCode ignored;
      d->acceptor.close(ignored);
      return base::Fail("listen on " + wanted + ": cannot bind");
    }
    keepFromChildren(d->acceptor.native_handle());
    bound = d->acceptor.local_endpoint(ec).port();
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

  asio::co_spawn(d->ioc, d->acceptLoop(), [](std::exception_ptr) {});
  std::thread network([this] { d->ioc.run(); });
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
  asio::post(d->ioc, [this] { d->stopIo(); });
  // Ends once every connection is closed and every call has come back.
  network.join();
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
