// velkaris-signal: the rendezvous server that devices holding the same folder use
// to find each other. See --help.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/signals.h"
#include "signal/server.h"

using namespace velkaris;

namespace {

// Turns the command line into one options struct, starts the server with it and then parks the
// main thread until a stop signal arrives. Options are read as name and value pairs, a later
// repeat replacing an earlier one, and whatever is not given keeps the struct's own default. A bad
// command line ends with status 2 before anything is started.
constexpr const char* kUsage =
    "usage: velkaris-signal [options]\n"
    "  --listen HOST:PORT            address to listen on (default 127.0.0.1:8443)\n"
    "  --path PATH                   WebSocket path (default /ws)\n"
    "  --tls-cert FILE --tls-key FILE  serve wss:// with this PEM certificate chain and key\n"
    "  --idle-timeout SECONDS        forget a device silent this long (default 45)\n"
    "  --max-message BYTES           largest message accepted (default 65536)\n"
    "  --max-devices-per-conn N      devices one connection may register (default 4)\n"
    "  --max-conns-per-ip N          connections from one address (default 64)\n"
    "  --registrations-per-second N  per connection, with a burst of five times N (default 2)\n";

// The whole text must be a number above zero: "1.5" passes, while "", "45s", "0" and "-3" fail. On
// failure out may already be overwritten.
bool number(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal::ServerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Tested after the help flags, which take no value and so work as the last argument.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "velkaris-signal: %s needs a value\n%s", argv[i], kUsage);
      return 2;
    }
    const char* v = argv[++i];
    double n = 0;
    // Turns false only when a known option has a bad number. The chain then falls through to its
    // end, where this flag keeps that case from being reported as an unknown option.
    bool ok = true;
    if (a == "--listen") o.ws.listen = v;
    else if (a == "--path") o.ws.path = v;
    else if (a == "--tls-cert") o.ws.tlsCert = v;
    else if (a == "--tls-key") o.ws.tlsKey = v;
    else if (a == "--idle-timeout" && (ok = number(v, n))) o.idleTimeout = std::chrono::milliseconds(static_cast<long long>(n * 1000));
    else if (a == "--max-message" && (ok = number(v, n))) o.ws.maxMessage = static_cast<size_t>(n);
    else if (a == "--max-devices-per-conn" && (ok = number(v, n))) o.maxDevicesPerConn = static_cast<size_t>(n);
    else if (a == "--max-conns-per-ip" && (ok = number(v, n))) o.ws.maxConnsPerIP = static_cast<size_t>(n);
    else if (a == "--registrations-per-second" && (ok = number(v, n))) {
      o.registrationsPerSecond = n;
      // The burst follows the rate: 3 per second allows 15, 0.5 allows 2.5.
      o.registrationBurst = 5 * n;
    } else if (ok) {
      std::fprintf(stderr, "velkaris-signal: unknown option %s\n%s", argv[i - 1], kUsage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "velkaris-signal: %s needs a positive number\n", argv[i - 1]);
      return 2;
    }
  }
  // Must precede Start, since threads inherit the signal mask of the thread that creates them.
  platform::BlockStopSignals();
  auto server = signal::Server::Start(o);
  if (!server) base::Fatalf("signal: %s", server.error().Text().c_str());
  base::Logf("signal: listening on %s", (*server)->URL().c_str());
  int sig = platform::WaitForStopSignal();
  base::Logf("signal: stopping on signal %d", sig);
  (*server)->Stop();
  return 0;
}
