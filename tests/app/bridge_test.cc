// The headless bridge as a browser or another site meets it: a real HTTP server
// on 127.0.0.1 with a port of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "shell/headless.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

// Runs a Headless on a thread of its own and keeps what its hooks report in atomics, because the
// hooks may run on other threads than the test reading them. Once the constructor returns the port
// is known, but OnStartup may still be running; a test that depends on start-up waits for started.
struct Bridge {
  testutil::TempDir dir;
  // Port 0 lets the kernel pick a free port, so tests can run side by side. The member dir has to
  // stay declared above this one: its path is used here, and it is destroyed after the bridge.
  shell::Headless bridge{shell::HeadlessOptions{"127.0.0.1:0", dir.Str(), false}};
  std::thread runner;
  std::atomic<bool> listening{false}, started{false}, shutDown{false};
  std::atomic<int> closeRequests{0};
  std::atomic<bool> keepOpen{false};
  int port = 0;

  Bridge() {
    shell::Options o;
    o.Bound["Echo"] = [](const shell::Json& args) -> base::Result<shell::Json> { return args; };
    o.Bound["Fails"] = [](const shell::Json&) -> base::Result<shell::Json> {
      return base::Fail("bu klasor zaten ekli");
    };
    o.Hooks.OnStartup = [this](shell::Shell&) { started = true; };
    // Returning true keeps the program running, so keepOpen decides whether a Quit goes through.
    // The counter shows that the hook was asked at all.
    o.Hooks.OnBeforeClose = [this](shell::Shell&) {
      closeRequests++;
      return keepOpen.load();
    };
    o.Hooks.OnShutdown = [this](shell::Shell&) { shutDown = true; };
    bridge.OnListening = [this] { listening = true; };
    // Run blocks until the bridge quits, so it gets a thread. The options move into the lambda and
    // from there into Run, which is why the lambda is mutable.
    runner = std::thread([this, o = std::move(o)]() mutable { EXPECT_TRUE(bridge.Run(std::move(o))); });
    // The origin holds the real port once the bridge listens, so it must not be read before this
    // wait ends.
    EXPECT_TRUE(testutil::WaitFor([&] { return listening.load(); }));
    port = std::stoi(bridge.Origin().substr(bridge.Origin().rfind(':') + 1));
  }
  // keepOpen is cleared before Quit: if a test left it true, the close hook would keep the bridge
  // running and join would wait forever. A test may have quit already, so Quit has to bear being
  // called again.
  ~Bridge() {
    keepOpen = false;
    bridge.Quit();
    runner.join();
  }

  // Timeouts are in seconds, so a bridge that hangs fails the test instead of stalling it. Tests
  // that expect a longer wait raise the read timeout on their own client.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
  }
  httplib::Headers auth(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }
};

// A client that writes exactly the bytes it is given, as slowly as it likes.
struct RawConn {
  // Stays -1 when there is no connection; the destructor then closes nothing.
  int fd = -1;
  // Collects whatever has been received and is not cleared between reads. A second ReadUntil for
  // text that came earlier therefore returns at once, so wait for text that is new.
  std::string got;

  // Connects over loopback. A failure does not throw but leaves fd at -1, so callers check fd or
  // the result of their first Send.
  explicit RawConn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConn() {
    if (fd >= 0) ::close(fd);
  }
  // The destructor closes fd, so a copy would close the same descriptor twice. This also leaves
  // the type without a move, which is why the tests keep connections in vectors of unique_ptr.
  RawConn(const RawConn&) = delete;

  // Loops because send may take just part of the data. Empty data returns true without touching
  // the socket, which the silent case below relies on.
  bool Send(std::string_view data) const {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the bridge has closed into an error return;
      // without it SIGPIPE would end the whole test program.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `want` has arrived, the bridge closed, or `limit` passed; true
  // when `want` is in what arrived.
  bool ReadUntil(std::string_view want, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The deadline is fixed once and the time left is worked out again in each round, so data that
    // keeps arriving without `want` cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.find(want) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline check decides.
      // recv runs after poll reports something to read, so this blocking socket does not hold the
      // test past the limit.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means the bridge closed and a negative value means an error; `want` is not in got in
      // either case, since the loop has just looked for it.
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the bridge has ended the connection (what it sent before is read).
  bool Closed() {
    // Bytes sent before a close are delivered ahead of the end of the stream, so they have to be
    // drained before recv can return 0. The zero poll timeout keeps this a check and not a wait.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // A reset counts as closed just like an orderly end. EAGAIN and EINTR say nothing about the
      // connection, so it counts as still open.
      if (n <= 0) return n == 0 || (errno != EAGAIN && errno != EINTR);
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

// A complete request with the Host and token the bridge demands. It has no body, so the blank line
// ends it and the stream can start.
std::string eventsRequest(const Bridge& b) {
  return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port) +
         "\r\nAuthorization: Bearer " + b.bridge.Token() + "\r\n\r\n";
}

}  // namespace

// Sends a table of requests through one client and compares the status and, where given, the exact
// body. Rows differ from the accepted call in one respect, so a failure points at the check behind
// it.
TEST(Bridge, RefusesWhatDoesNotComeFromItsOwnPage) {
  Bridge b;
  const std::string token = b.bridge.Token();
  const std::string self = "127.0.0.1:" + std::to_string(b.port);
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    std::string body;
    int status;
    std::string answer;  // empty: not checked
  };
  const Case cases[] = {
      {"a call", b.auth(token), "/api/call/Echo", R"(["a", 1, true])", 200, R"({"result":["a",1,true]})"},
      {"a binding's error", b.auth(token), "/api/call/Fails", "[]", 200, R"({"error":"bu klasor zaten ekli"})"},
      {"localhost with the port", {{"Authorization", "Bearer " + token}, {"Host", "localhost:" + std::to_string(b.port)}},
       "/api/call/Echo", "[]", 200, R"({"result":[]})"},
      {"the page's own origin", {{"Authorization", "Bearer " + token}, {"Origin", "http://" + self}},
       "/api/call/Echo", "[]", 200, ""},
      {"the bridge's origin through localhost",
       {{"Authorization", "Bearer " + token}, {"Host", "localhost:" + std::to_string(b.port)},
        {"Origin", "http://" + self}},
       "/api/call/Echo", "[]", 200, ""},
      {"localhost's origin through the address",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://localhost:" + std::to_string(b.port)}},
       "/api/call/Echo", "[]", 403, ""},
      {"no token", {}, "/api/call/Echo", "[]", 401, ""},
      {"wrong token", b.auth(std::string(32, '0')), "/api/call/Echo", "[]", 401, ""},
      {"token without Bearer", {{"Authorization", token}}, "/api/call/Echo", "[]", 401, ""},
      {"foreign Host", {{"Authorization", "Bearer " + token}, {"Host", "evil.example:" + std::to_string(b.port)}},
       "/api/call/Echo", "[]", 403, ""},
      {"localhost on another port", {{"Authorization", "Bearer " + token}, {"Host", "localhost:1"}},
       "/api/call/Echo", "[]", 403, ""},
      {"foreign Origin", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}},
       "/api/call/Echo", "[]", 403, ""},
      {"null Origin", {{"Authorization", "Bearer " + token}, {"Origin", "null"}}, "/api/call/Echo", "[]", 403, ""},
      {"an object body", b.auth(token), "/api/call/Echo", R"({"args": []})", 400, ""},
      {"not JSON", b.auth(token), "/api/call/Echo", "[1,", 400, ""},
      {"unknown binding", b.auth(token), "/api/call/Nope", "[]", 404, ""},
  };
  auto c = b.client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Post(tc.path, tc.headers, tc.body, "application/json");
    // ASSERT and not EXPECT, because the lines below dereference res, which is empty when the
    // transfer failed.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, tc.status) << res->body;
    if (!tc.answer.empty()) {
      EXPECT_EQ(res->body, tc.answer);
    }
  }

  // the page itself needs no token, but the Host check holds there too
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  auto rebound = c.Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  // Get returns because a refusal is a finished response; an accepted stream would stay open.
  auto events = c.Get("/api/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

TEST(Bridge, TokenAndAddressFiles) {
  Bridge b;
  const std::string token = b.bridge.Token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(b.dir / "gui_token"), token);
  EXPECT_EQ(testutil::ReadFile(b.dir / "gui_url"), b.bridge.Origin() + "/#token=" + token);
  // The mask drops bits outside the owner, group and other permissions, so the comparison demands
  // exactly 0600: both files contain the token, and other accounts must not read it.
  for (const char* f : {"gui_token", "gui_url"})
    EXPECT_EQ(fs::status(b.dir / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << f;
  // With a valid file in place the function has to return what is stored, or a saved address would
  // stop working after a restart.
  auto again = shell::LoadOrCreateToken(b.dir.Str());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, token) << "created once";

  // Content that does not have the form of a token is replaced with a new one and not handed back.
  testutil::WriteFile(b.dir / "gui_token", "not a token");
  auto fresh = shell::LoadOrCreateToken(b.dir.Str());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, "not a token");
  EXPECT_EQ(fresh->size(), 32u);
}

// A reader thread holds the stream open and appends to got under mu, while the test thread emits
// events and polls got under the same lock. The lines are parsed after the reader has ended.
TEST(Bridge, EventsReachTheStreamAsDataLines) {
  Bridge b;
  std::mutex mu;
  std::string got;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = b.client();
    c.set_read_timeout(20);
    (void)c.Get("/api/events", b.auth(b.bridge.Token()), [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      got.append(data, n);
      // Returning false makes the client drop the stream. This is evaluated when data arrives, so
      // setting stop does not end the reader by itself.
      return !stop.load();
    });
  });
  // Events are emitted once the stream is known to be registered; one sent sooner could miss it.
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    return got.find(": subscribed") != std::string::npos;
  }));
  b.bridge.EmitEvent("peer:connected", {shell::Json("12D3KooWAbcd...")});
  b.bridge.EmitEvent("folders:updated");
  EXPECT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    return got.find("folders:updated") != std::string::npos;
  }));
  stop = true;
  b.bridge.EmitEvent("folders:updated");  // lets the reader see the stop
  reader.join();
  // The reader has been joined, so got can be read without the lock from here on.
  std::vector<shell::Json> events;
  // "data: " is 6 characters long, so the JSON starts at at + 6 and runs up to the newline. For
  // "data: {}" with at 0, end is 8 and the length is 8 - 0 - 6 = 2.
  for (size_t at = got.find("data: "); at != std::string::npos; at = got.find("data: ", at + 1)) {
    auto end = got.find('\n', at);
    auto ev = base::json::Parse(got.substr(at + 6, end - at - 6));
    ASSERT_TRUE(ev);
    events.push_back(*ev);
  }
  // At least two and not exactly two: the event that woke the reader is appended before stop is
  // looked at, so it may be there as a third.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(base::json::Dump(events[0]), R"({"data":["12D3KooWAbcd..."],"name":"peer:connected"})");
  EXPECT_EQ(base::json::Dump(events[1]), R"({"data":[],"name":"folders:updated"})");
}

// The page's first calls may come while start-up still builds what they need;
// they are answered once it is done.
TEST(Bridge, CallsWaitForStartup) {
  // Builds its own Headless instead of using Bridge, because OnStartup has to be held back here
  // until the test releases it.
  testutil::TempDir dir;
  shell::Headless bridge{shell::HeadlessOptions{"127.0.0.1:0", dir.Str(), false}};
  std::atomic<bool> release{false}, started{false}, listening{false};
  shell::Options o;
  // Reports the flag as it is when the binding runs. A call let through before OnStartup had
  // finished would answer false.
  o.Bound["Started"] = [&](const shell::Json&) -> base::Result<shell::Json> { return shell::Json(started.load()); };
  o.Hooks.OnStartup = [&](shell::Shell&) {
    EXPECT_TRUE(testutil::WaitFor([&] { return release.load(); }));
    started = true;
  };
  o.Hooks.OnBeforeClose = [](shell::Shell&) { return false; };
  bridge.OnListening = [&] { listening = true; };
  std::thread runner([&] { EXPECT_TRUE(bridge.Run(std::move(o))); });
  ASSERT_TRUE(testutil::WaitFor([&] { return listening.load(); }));
  const int port = std::stoi(bridge.Origin().substr(bridge.Origin().rfind(':') + 1));

  // Raised just before Post, so release may come before or after the request reaches the bridge.
  // The answer has to be true in both orders.
  std::atomic<bool> sent{false};
  std::string answer;
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20);
    sent = true;
    auto res = c.Post("/api/call/Started", {{"Authorization", "Bearer " + bridge.Token()}}, "[]",
                      "application/json");
    // A failed transfer puts its error text into answer, so the comparison below prints the cause.
    answer = res ? res->body : httplib::to_string(res.error());
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return sent.load(); }));
  release = true;
  caller.join();
  EXPECT_EQ(answer, R"({"result":true})");
  bridge.Quit();
  runner.join();
}

TEST(Bridge, QuitAsksTheBeforeCloseHook) {
  Bridge b;
  // Start-up is over before the first Quit, so the hook counts below do not depend on how the two
  // overlap.
  EXPECT_TRUE(testutil::WaitFor([&] { return b.started.load(); }));
  b.keepOpen = true;
  b.bridge.Quit();
  // Checked without waiting: the hook has to have run by the time Quit returns.
  EXPECT_EQ(b.closeRequests.load(), 1);
  EXPECT_FALSE(b.shutDown.load()) << "a kept window keeps the program";
  // The bridge is still working after the refused Quit. It has no folder dialog to show, so the
  // call fails with a text telling the user to type the path by hand.
  auto dir = b.bridge.SelectDirectory("Sync Klasoru Sec");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Text().find("elle yazin"), std::string::npos);
  b.keepOpen = false;
  b.bridge.Quit();
  EXPECT_TRUE(testutil::WaitFor([&] { return b.shutDown.load(); }));
}

// Slow and idle clients and open event streams cost the bridge no request
// worker: real calls are answered beside all of them, and the streams still
// deliver events.
TEST(Bridge, CallsAreAnsweredBesideSlowClientsAndOpenStreams) {
  Bridge b;
  ASSERT_TRUE(testutil::WaitFor([&] { return b.started.load(); }));
  std::vector<std::unique_ptr<RawConn>> slow;
  // Each connection sends the first letter of a request line and then never completes it. With a
  // worker tied to each connection, 200 of them would use up an ordinary pool.
  for (int i = 0; i < 200; i++) {
    slow.push_back(std::make_unique<RawConn>(b.port));
    ASSERT_GE(slow.back()->fd, 0);
    (void)slow.back()->Send("P");
  }
  // one header byte a second from each, for as long as the test runs
  std::atomic<bool> stop{false};
  // This thread uses the connections in slow and the test thread those in streams, so RawConn
  // needs no lock. The vector is filled before the thread starts and must not change while it
  // runs.
  std::thread trickle([&] {
    while (!stop) {
      // The result is ignored because the bridge may have cut a slow connection by now, and that
      // is allowed.
      for (auto& c : slow) (void)c->Send("O");
      // The second is slept in ten steps of 100 ms, so the join at the end waits about one step
      // and not a full second.
      for (int i = 0; i < 10 && !stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<std::unique_ptr<RawConn>> streams;
  // Waiting for each subscription before opening the next shows that a new stream gets through
  // beside those already open, and that all 64 are registered before the event is emitted.
  for (int i = 0; i < 64; i++) {
    streams.push_back(std::make_unique<RawConn>(b.port));
    ASSERT_TRUE(streams.back()->Send(eventsRequest(b)));
    ASSERT_TRUE(streams.back()->ReadUntil(": subscribed")) << "stream " << i << ": " << streams.back()->got;
  }

  for (int i = 0; i < 10; i++) {
    auto c = b.client();
    c.set_read_timeout(30);
    // A different body in each round ties the answer to its call: round 3 sends [3] and must get
    // {"result":[3]}.
    const std::string body = "[" + std::to_string(i) + "]";
    auto res = c.Post("/api/call/Echo", b.auth(b.bridge.Token()), body, "application/json");
    ASSERT_TRUE(res) << "call " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"result":)" + body + "}");
  }

  b.bridge.EmitEvent("folders:updated");
  for (size_t i = 0; i < streams.size(); i++)
    EXPECT_TRUE(streams[i]->ReadUntil("folders:updated")) << "stream " << i << ": " << streams[i]->got;
  // The thread has to end before slow is destroyed, since it still writes to those connections.
  stop = true;
  trickle.join();
}

// A header or body is timed as a whole: bytes that keep trickling in do not
// keep a connection that never completes its request.
TEST(Bridge, CutsRequestsThatDoNotArriveInTime) {
  // Opens one connection per case, then keeps the trickling ones fed until the bridge has closed
  // them all or a minute has passed.
  Bridge b;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.port) + "\r\n";
  struct Case {
    const char* name;
    std::string start;  // sent at once
    bool trickles;      // then one more byte every 400 ms
  };
  // conns and closed use the same index as this table. The half body promises 100 bytes and sends
  // 3; at one byte per 400 ms the other 97 would take about 39 seconds, so the bytes alone do not
  // finish it quickly.
  const Case cases[] = {
      {"silent", "", false},
      {"half a header", "GET / HTTP/1.1\r\n" + host, false},
      {"a header a byte at a time", "GET / HTTP/1.1\r\n" + host + "X-Slow: ", true},
      {"half a body",
       "POST /api/call/Echo HTTP/1.1\r\n" + host + "Authorization: Bearer " + b.bridge.Token() +
           "\r\nContent-Length: 100\r\n\r\n[1,",
       true},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const auto& tc : cases) {
    conns.push_back(std::make_unique<RawConn>(b.port));
    ASSERT_GE(conns.back()->fd, 0);
    ASSERT_TRUE(conns.back()->Send(tc.start));
  }
  std::vector<bool> closed(conns.size(), false);
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        bool all = true;
        for (size_t i = 0; i < conns.size(); i++) {
          // The condition also does the trickling, so each round of the wait sends one byte. A
          // failed send is ignored; Closed, called next, is what decides.
          if (!closed[i] && cases[i].trickles) (void)conns[i]->Send("1");
          // A connection once seen closed stays marked and is not touched again.
          if (!closed[i]) closed[i] = conns[i]->Closed();
          all = all && closed[i];
        }
        // Sets the pace of the trickle, and is skipped in the last round when nothing is left to
        // wait for.
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return all;
      },
      std::chrono::seconds(60)));
  for (size_t i = 0; i < conns.size(); i++) EXPECT_TRUE(closed[i]) << cases[i].name;
  // The bridge may send an error before closing or nothing at all; what it must not do is treat an
  // incomplete request as a success.
  for (size_t i = 0; i < conns.size(); i++)
    EXPECT_EQ(conns[i]->got.find("200 OK"), std::string::npos) << cases[i].name << ": " << conns[i]->got;
}

// The token, the Host and the body's size are judged on the header: a refused
// request is answered before any of its body has been sent, and nothing runs.
TEST(Bridge, RefusesOnTheHeaderBeforeTheBody) {
  testutil::TempDir dir;
  shell::Headless bridge{shell::HeadlessOptions{"127.0.0.1:0", dir.Str(), false}};
  std::atomic<int> calls{0};
  std::atomic<bool> listening{false};
  shell::Options o;
  // Returns the number of the call, so a result shows both that the binding ran and in which
  // order.
  o.Bound["Count"] = [&](const shell::Json&) -> base::Result<shell::Json> { return shell::Json(++calls); };
  o.Hooks.OnBeforeClose = [](shell::Shell&) { return false; };
  bridge.OnListening = [&] { listening = true; };
  std::thread runner([&] { EXPECT_TRUE(bridge.Run(std::move(o))); });
  ASSERT_TRUE(testutil::WaitFor([&] { return listening.load(); }));
  const int port = std::stoi(bridge.Origin().substr(bridge.Origin().rfind(':') + 1));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + bridge.Token() + "\r\n";

  struct Case {
    const char* name;
    std::string head;
    std::string status;
  };
  // The huge lengths are announced but no body follows, so getting an answer at all proves that
  // the bridge did not wait for one. 1048577 is 1 MiB, 1048576, plus one: the smallest size that
  // is too large.
  const Case cases[] = {
      {"no token", "POST /api/call/Count HTTP/1.1\r\n" + host + "Content-Length: 1000000000000\r\n\r\n", " 401 "},
      {"wrong token",
       "POST /api/call/Count HTTP/1.1\r\n" + host + "Authorization: Bearer " + std::string(32, '0') +
           "\r\nContent-Length: 1000000000000\r\n\r\n",
       " 401 "},
      {"foreign Host", "POST /api/call/Count HTTP/1.1\r\nHost: evil.example\r\n" + auth +
                           "Content-Length: 1000000000000\r\n\r\n", " 403 "},
      {"a body above 1 MiB", "POST /api/call/Count HTTP/1.1\r\n" + host + auth + "Content-Length: 1048577\r\n\r\n",
       " 413 "},
      {"a stream without the token", "GET /api/events HTTP/1.1\r\n" + host + "\r\n", " 401 "},
      {"a chunked body", "POST /api/call/Count HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n",
       " 400 "},
      {"two lengths", "POST /api/call/Count HTTP/1.1\r\n" + host + auth +
                          "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", " 400 "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each case, because a refusal closes the one it came on.
    RawConn c(port);
    ASSERT_TRUE(c.Send(tc.head));
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n")) << c.got;
    // "HTTP/1.1" takes positions 0 to 7, so the status with its leading space must begin at 8.
    // Finding the digits elsewhere in the line would not count.
    EXPECT_EQ(c.got.substr(0, c.got.find("\r\n")).find(tc.status), 8u) << c.got;
    // After a refusal the announced body could still arrive and would be read as the start of
    // another request, so the connection cannot be reused.
    EXPECT_NE(c.got.find("Connection: close"), std::string::npos) << c.got;
  }
  EXPECT_EQ(calls.load(), 0);

  // The same connection answers requests in turn, also when they come at once.
  RawConn c(port);
  const std::string call = "POST /api/call/Count HTTP/1.1\r\n" + host + auth + "Content-Length: 2\r\n\r\n[]";
  // Both requests go out in one write, so the second may already be in the bridge's buffer when
  // the first is handled. Bytes beyond the 2 of the first body must be kept for the next request.
  ASSERT_TRUE(c.Send(call + call));
  // Waits for the second answer; the first must then be in got too, since answers on one
  // connection come in the order of the requests.
  EXPECT_TRUE(c.ReadUntil(R"({"result":2})")) << c.got;
  EXPECT_NE(c.got.find(R"({"result":1})"), std::string::npos) << c.got;
  bridge.Quit();
  runner.join();
}
