// Runs the desktop window over the built page with a few canned answers, and
// reports on standard output what the window did, one line per event, so a
// script can drive it under a private X server.
//
// Standard input takes: "show", "emit", "quit".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "page_assets.h"
#include "platform/window.h"

using velkaris::base::json::Json;
namespace platform = velkaris::platform;

namespace {

// Taken for the whole of say(), so the text and its flush stay together even if the window invokes
// its callbacks on different threads.
std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard l(outMu);
  std::printf("%s\n", line.c_str());
  // A pipe is fully buffered by default; without the flush a script waiting for an event would see
  // nothing until the buffer filled or the program ended.
  std::fflush(stdout);
}

// The label doubles as the last path component and the id as the share key: "k1" with "Photos"
// gives the path /home/u/Photos and share_key "k1".
Json folder(const char* id, const char* label, const char* state, int64_t files, int64_t size, int peers) {
  return Json{{"id", id},          {"label", label},       {"path", std::string("/home/u/") + label},
              {"read_only", false}, {"paused", false},      {"state", state},
              {"file_count", files}, {"total_size", size},  {"last_scan", 1766200000},
              {"error", ""},        {"share_key", id},      {"connected_peers", peers},
              {"sync_total", 0},    {"sync_done", 0},       {"sync_bytes", 0},
              {"sync_total_bytes", 0}, {"auto_accept_peers", true}};
}

// Answers like the program would; anything else fails the way a binding does.
void answer(const std::string& method, const Json& args, const platform::WindowReply& reply) {
  // Printed before the method is looked up, so a call that ends in the failure reply is reported
  // as well.
  say("call " + method);
  if (method == "GetPlatform") return reply(true, "linux");
  if (method == "GetLanguage") return reply(true, "tr");
  if (method == "GetVersion") return reply(true, "0.19.0");
  if (method == "GetFolders")
    return reply(true, Json::array({folder("k1", "Photos", "idle", 1536, 1610612736, 1),
                                    folder("k2", "Documents", "idle", 42, 123456, 0)}));
  if (method == "GetDeviceInfo") return reply(true, Json{{"id", "12D3KooWProbe"}, {"name", "probe"}, {"listen_port", 0}});
  if (method == "GetConnectionInfo")
    return reply(true, Json{{"peer_id", "12D3KooWProbe"}, {"listen_addrs", Json::array()}, {"connected_cnt", 1},
                            {"dht_ready", true}, {"signaling_ok", true}, {"outdated_cnt", 0}});
  if (method == "GetPendingPeers" || method == "GetFolderPeers" || method == "GetFolderFiles")
    return reply(true, Json::array());
  (void)args;
  reply(false, "no such binding in the probe: " + method);
}

}  // namespace

int main(int argc, char** argv) {
  // Just the first argument is examined, and it must match exactly; anything else leaves the tray
  // host switched on.
  const bool trayHost = !(argc > 1 && std::strcmp(argv[1], "--no-tray") == 0);
  // The exit code tells the cases apart: 2 for no display, 1 when the window fails to run, 0 after
  // a normal stop.
  if (!platform::DesktopAvailable()) {
    say("no display");
    return 2;
  }
  auto window = platform::NewWebKitWindow();
  // Set on the input thread and read in onBeforeClose, hence atomic.
  std::atomic<bool> wantQuit{false};

  platform::WindowOptions o;
  o.title = "Velkaris";
  o.width = 1100;
  o.height = 700;
  o.minWidth = 800;
  o.minHeight = 550;
  o.frameless = true;
  o.background[0] = 9;
  o.background[1] = 9;
  o.background[2] = 11;
  o.background[3] = 255;
  // An unknown path gives nullopt, which keeps a missing asset distinct from one of zero length.
  o.asset = [](std::string_view path) -> std::optional<platform::WindowAsset> {
    const auto* a = velkaris::shell::FindPageAsset(path);
    if (!a) return std::nullopt;
    return platform::WindowAsset{a->content_type, a->data, a->size};
  };
  o.call = answer;
  o.onCreated = [] { say("created"); };
  // Returning true keeps the window: a close is then turned into a hide. Once "quit" has been
  // read, false lets the close go through.
  o.onBeforeClose = [&] {
    if (wantQuit) {
      say("close allowed");
      return false;
    }
    say("close kept");
    window->Hide();
    return true;
  };
  o.canHide = [trayHost] { return trayHost; };

  // Run occupies the main thread, so the blocking getline needs a thread of its own. End of input
  // just ends this loop; it does not close the window.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "show") window->Show();
      else if (line == "emit") window->Emit("folders:updated", Json::array());
      else if (line == "quit") {
        // Must come before Quit: a close check triggered by it would otherwise still find false
        // and hide the window.
        wantQuit = true;
        window->Quit();
        return;
      }
    }
  });
  // A join could hang at exit, as the thread may be waiting in getline for input that never comes.
  input.detach();

  auto status = window->Run(std::move(o));
  if (!status) {
    say("error " + status.error().Text());
    return 1;
  }
  say("stopped");
  return 0;
}
