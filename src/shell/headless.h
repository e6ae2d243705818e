// The headless bridge: the page and the bound object served over HTTP on a local
// address, for a browser or a test, when no desktop window can be shown.
//
//   GET  /                    the page (its built files)
//   POST /api/call/<Method>   body: JSON array of arguments
//                             200 {"result": value} or {"error": text}
//                             400 not an array or arguments that do not fit,
//                             404 no such method; a call made while the
//                             start-up hook runs waits for it (up to 10 s)
//   GET  /api/events          text/event-stream, one "data: {"name","data"}" per event
//
// Every /api/ request carries "Authorization: Bearer <token>" (401 otherwise).
// A Host header other than the bridge's own address or localhost with its port,
// and an Origin other than the page's own, get 403: no other site and no
// rebound DNS name can reach the bindings through the user's browser. All of
// this, and the 1 MiB cap on a body (413), is judged on the header before any
// body is read or a stream is set up.
//
// Slow clients cannot crowd the page out: a header (and a body) must arrive in
// whole within a few seconds, connections that have not sent a whole request
// are few per client address (a new one pushes the longest-waiting out), and
// event streams hold no thread.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"

namespace velkaris::shell {

struct HeadlessOptions {
  // "host:port" ("[v6]:port"); port 0 picks a free one.
  std::string Addr;
  // Holds "gui_token" and "gui_url".
  std::string DataDir;
  // Print the page's address with its token on standard output.
  bool PrintURL = true;
};

inline constexpr char kDefaultGuiAddr[] = "127.0.0.1:42180";

// Addr from VELKARIS_GUI_ADDR (else kDefaultGuiAddr), DataDir the default data
// directory.
HeadlessOptions HeadlessOptionsFromEnv();

class Headless : public Shell {
 public:
  explicit Headless(HeadlessOptions options);
  ~Headless() override;

  base::Status Run(Options options) override;
  void EmitEvent(std::string_view name, std::vector<Json> data = {}) override;
  // There is no window: only Quit does anything.
  void Show() override {}
  void Hide() override {}
  void Unminimise() override {}
  void Minimise() override {}
  void ToggleMaximise() override {}
  void Quit() override;
  // Always an error: a browser cannot hand the program a directory.
  base::Result<std::string> SelectDirectory(std::string_view title) override;

  // Known once Run has bound its address ("" before); "http://host:port".
  std::string Origin() const;
  std::string Token() const;
  // Called once the address is bound and the start-up hook has been started.
  std::function<void()> OnListening;

  struct impl;

 private:
  std::unique_ptr<impl> d;
};

// The token kept in dataDir/gui_token (32 hexadecimal characters, 0600),
// created when missing or not a token.
base::Result<std::string> LoadOrCreateToken(const std::string& dataDir);

}  // namespace velkaris::shell
