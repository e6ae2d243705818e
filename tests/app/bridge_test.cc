// The headless bridge as a browser or another site meets it: a real HTTP server
// on 127.0.0.1 with a port of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "shell/headless.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

// Runs a headless bridge on its own thread for the length of a test. The flags and the counter are
// atomic because callbacks set them on the bridge's threads while the test polls them.
struct Bridge {
  testutil::TempDir dir;
  // Port 0 lets the system pick a free port, so test runs do not collide. dir is declared first
  // because it is used here, and it receives the token and address files.
  shell::Headless bridge{shell::HeadlessOptions{"127.0.0.1:0", dir.Str(), false}};
  std::thread runner;
  std::atomic<bool> listening{false}, started{false}, shutDown{false};
  std::atomic<int> closeRequests{0};
  std::atomic<bool> keepOpen{false};
  int port = 0;

  Bridge() {
    shell::Options o;
    // Echo hands its arguments back, so the response shows exactly what the bridge passed to the
    // binding.
    o.Bound["Echo"] = [](const shell::Json& args) -> base::Result<shell::Json> { return args; };
    o.Bound["Fails"] = [](const shell::Json&) -> base::Result<shell::Json> {
      return base::Fail("bu klasor zaten ekli");
    };
    o.Hooks.OnStartup = [this](shell::Shell&) { started = true; };
    o.Hooks.OnBeforeClose = [this](shell::Shell&) {
      closeRequests++;
      // True means "stay open": the request is counted, but the program goes on running.
      return keepOpen.load();
    };
    o.Hooks.OnShutdown = [this](shell::Shell&) { shutDown = true; };
    bridge.OnListening = [this] { listening = true; };
    // Run keeps this thread busy until the bridge quits, so its result is checked only then. The
    // lambda is mutable because o is moved on into Run.
    runner = std::thread([this, o = std::move(o)]() mutable { EXPECT_TRUE(bridge.Run(std::move(o))); });
    EXPECT_TRUE(testutil::WaitFor([&] { return listening.load(); }));
    port = std::stoi(bridge.Origin().substr(bridge.Origin().rfind(':') + 1));
  }
  ~Bridge() {
    // A test may end with keepOpen still set. Quit would then be turned down and the join below
    // would never return.
    keepOpen = false;
    bridge.Quit();
    runner.join();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
  }
  httplib::Headers auth(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }
};

}  // namespace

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
  // A binding's own error is still a 200, with its text under "error". Refusals use 401 for the
  // token, 403 for Host or Origin, 400 for a body that is not a JSON array and 404 for an unknown
  // name. localhost with the right port is accepted as Host but not as Origin.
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
    // res is empty only when no HTTP response came, for example after a timeout; a 403 is a
    // response and is judged by its status below.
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
  auto events = c.Get("/api/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

TEST(Bridge, TokenAndAddressFiles) {
  Bridge b;
  const std::string token = b.bridge.Token();
  EXPECT_EQ(token.size(), 32u);
  // npos means that no character outside the set was found, so the token is 32 lower-case hex
  // digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(b.dir / "gui_token"), token);
  // The token stands after '#', and browsers do not send that part of an address to the server.
  EXPECT_EQ(testutil::ReadFile(b.dir / "gui_url"), b.bridge.Origin() + "/#token=" + token);
  for (const char* f : {"gui_token", "gui_url"})
    EXPECT_EQ(fs::status(b.dir / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << f;
  auto again = shell::LoadOrCreateToken(b.dir.Str());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, token) << "created once";

  // Text that does not have the form of a token is replaced by a new token instead of being
  // returned.
  testutil::WriteFile(b.dir / "gui_token", "not a token");
  auto fresh = shell::LoadOrCreateToken(b.dir.Str());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, "not a token");
  EXPECT_EQ(fresh->size(), 32u);
}

TEST(Bridge, EventsReachTheStreamAsDataLines) {
  Bridge b;
  // Guards got, which the reader thread extends while the test searches it.
  std::mutex mu;
  std::string got;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = b.client();
    c.set_read_timeout(20);
    (void)c.Get("/api/events", b.auth(b.bridge.Token()), [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      got.append(data, n);
      // The stop flag is looked at only when data arrives; returning false then ends the request.
      return !stop.load();
    });
  });
  // A line starting with a colon is a comment in the event stream format. Waiting for it makes
  // sure the stream is attached before the first event is sent, which could otherwise be missed.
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
  std::vector<shell::Json> events;
  // The reader has been joined, so got is read without the lock. The payload starts 6 characters
  // after the match, the length of "data: ", and runs to the end of the line.
  for (size_t at = got.find("data: "); at != std::string::npos; at = got.find("data: ", at + 1)) {
    auto end = got.find('\n', at);
    auto ev = base::json::Parse(got.substr(at + 6, end - at - 6));
    ASSERT_TRUE(ev);
    events.push_back(*ev);
  }
  // The event sent to wake the reader may have been stored as well, so the count is a lower bound.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(base::json::Dump(events[0]), R"({"data":["12D3KooWAbcd..."],"name":"peer:connected"})");
  EXPECT_EQ(base::json::Dump(events[1]), R"({"data":[],"name":"folders:updated"})");
}

// The page's first calls may come while start-up still builds what they need;
// they are answered once it is done.
TEST(Bridge, CallsWaitForStartup) {
  testutil::TempDir dir;
  // Built by hand instead of through Bridge, because this test needs a start-up hook that it can
  // hold back.
  shell::Headless bridge{shell::HeadlessOptions{"127.0.0.1:0", dir.Str(), false}};
  std::atomic<bool> release{false}, started{false}, listening{false};
  shell::Options o;
  o.Bound["Started"] = [&](const shell::Json&) -> base::Result<shell::Json> { return shell::Json(started.load()); };
  o.Hooks.OnStartup = [&](shell::Shell&) {
    // Holds start-up until the test sets release, so the bridge is already listening while the
    // program is not yet ready.
    EXPECT_TRUE(testutil::WaitFor([&] { return release.load(); }));
    started = true;
  };
  o.Hooks.OnBeforeClose = [](shell::Shell&) { return false; };
  bridge.OnListening = [&] { listening = true; };
  std::thread runner([&] { EXPECT_TRUE(bridge.Run(std::move(o))); });
  ASSERT_TRUE(testutil::WaitFor([&] { return listening.load(); }));
  const int port = std::stoi(bridge.Origin().substr(bridge.Origin().rfind(':') + 1));

  std::atomic<bool> sent{false};
  std::string answer;
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20);
    // This only says that the request is about to go out. It may reach the bridge before or after
    // release, and the answer must be true in both cases.
    sent = true;
    auto res = c.Post("/api/call/Started", {{"Authorization", "Bearer " + bridge.Token()}}, "[]",
                      "application/json");
    answer = res ? res->body : httplib::to_string(res.error());
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return sent.load(); }));
  release = true;
  caller.join();
  // An answer of false would mean that the binding ran before the start-up hook had finished.
  EXPECT_EQ(answer, R"({"result":true})");
  bridge.Quit();
  runner.join();
}

TEST(Bridge, QuitAsksTheBeforeCloseHook) {
  Bridge b;
  EXPECT_TRUE(testutil::WaitFor([&] { return b.started.load(); }));
  b.keepOpen = true;
  b.bridge.Quit();
  // Read with no wait, so Quit must have called the hook by the time it returns.
  EXPECT_EQ(b.closeRequests.load(), 1);
  EXPECT_FALSE(b.shutDown.load()) << "a kept window keeps the program";
  // A headless bridge has no dialog to show, so the call must fail with a text that tells the user
  // to type the path by hand.
  auto dir = b.bridge.SelectDirectory("Sync Klasoru Sec");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Text().find("elle yazin"), std::string::npos);
  b.keepOpen = false;
  // With keepOpen cleared the same call goes through. The destructor calls Quit once more, so a
  // Quit after shutdown has to be harmless.
  b.bridge.Quit();
  EXPECT_TRUE(testutil::WaitFor([&] { return b.shutDown.load(); }));
}
