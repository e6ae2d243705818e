// A stand-in for the program in the self-update test: it reports its version,
// applies whatever update the server offers and restarts into it, all through
// the updater the program uses. Started with no arguments (a restart passes
// none), it takes its settings from the environment:
//   VELKARIS_PROBE_REPORT  file that gets one line per step
//   VELKARIS_PROBE_BASE    update server base
//   VELKARIS_PROBE_KEY     publisher key (base64)
//   VELKARIS_PROBE_PLAIN   set: restart once without applying anything
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/version.h"
#include "platform/files.h"
#include "updater/updater.h"

using namespace velkaris;

// The second build of the self-update test carries another version.
#ifndef VELKARIS_PROBE_VERSION
#define VELKARIS_PROBE_VERSION base::Version
#endif

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void report(const std::string& line) {
  std::FILE* f = std::fopen(env("VELKARIS_PROBE_REPORT"), "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

}  // namespace

int main() {
  const std::string version = VELKARIS_PROBE_VERSION;
  report("started " + version + " pid " + std::to_string(::getpid()));
  updater::Updater u(updater::Options{.PublicKey = env("VELKARIS_PROBE_KEY")});

  if (*env("VELKARIS_PROBE_PLAIN")) {
    auto seen = platform::ReadFile(env("VELKARIS_PROBE_REPORT"));
    // Only the first instance restarts; the copy it starts inherits the same environment.
    if (seen && seen->find("started") == seen->rfind("started")) u.RestartApp();
    return 0;
  }

  auto applied = u.ApplyUpdate(base::Context::Background(), version, env("VELKARIS_PROBE_BASE"));
  if (!applied) {
    report("apply error " + applied.error().Text());
    return 3;
  }
  report("apply ok " + *applied);
  if (*applied == version) return 0;
  report("pending " + u.PendingUpdate());
  u.RestartApp();
  report("restart returned");
  return 4;
}
