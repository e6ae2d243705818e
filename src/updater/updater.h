// The update check, the download and verification of a release, and the restart
// into it.
//
// A release is trusted only when its downloaded bytes carry a detached Ed25519
// signature (an asset named like it plus ".sig") under the publisher key: the one
// built in, or the configuration's "update_public_key". Anything that fails is
// deleted before the error returns, and nothing is left pending.
//
// On Linux the new executable is staged next to the running one, so that the
// restart can rename it over the executable atomically and exec it. An install
// whose directory this user can't write (one the package manager owns) is
// refused before anything is downloaded; there is no elevation.
//
// One update runs at a time (ApplyUpdate calls are serialised); every call
// blocks its thread for the whole exchange.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace velkaris::updater {

// The outcome of a check, handed to the page as JSON (ToJSON).
struct UpdateInfo {
  bool Available = false;      // a newer version exists and both versions parsed
  std::string CurrentVersion;  // the running version
  std::string LatestVersion;   // the server's, without a leading "v"
  std::string ReleaseNotes;    // the server's, unchanged
  std::string DownloadURL;     // the chosen asset's URL as the server wrote it; empty: none fits
};

// {"available":…,"current_version":…,"latest_version":…,"release_notes":…,"download_url":…}
std::string ToJSON(const UpdateInfo& info);

// The platform names looked for in asset names, taken from the build.
extern const char kOS[];
extern const char kArch[];

// The update server's base for the configured signaling URL: the same host under
// the matching HTTP scheme ("wss://" → "https://", "ws://" → "http://") without a
// "/ws" ending; an empty URL gives the built-in base.
std::string BaseForSignalingURL(const std::string& signalingURL);

// False in builds for distribution packages, where the package manager installs
// updates: CheckForUpdate and ApplyUpdate then only answer so.
bool Enabled();

struct Options {
  std::string PublicKey;       // base64 of the raw 32-byte Ed25519 key; empty: the built-in key
  std::string TempDir;         // empty: $TMPDIR, else /tmp
  std::string ExecutablePath;  // empty: the running program's own executable
  std::chrono::milliseconds CheckTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds DownloadTimeout{std::chrono::seconds(600)};
};

class Updater {
 public:
  explicit Updater(Options options = {});
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Asks `base` + "/api/update/check?v=" + currentVersion whether a newer release
  // exists. Versions that don't parse as Semantic Versions are no error: they
  // mean that nothing is available.
  base::Result<UpdateInfo> CheckForUpdate(const base::Context& ctx,
                                          const std::string& currentVersion,
                                          const std::string& base);

  // Checks, and if a newer release exists downloads it, verifies its signature,
  // takes the executable out of a ZIP and stages it next to the running
  // executable as the pending update. Returns the new version, or
  // `currentVersion` when there was nothing to do. Temporary files live in a
  // private directory under the temporary directory and are removed on every way
  // out.
  base::Result<std::string> ApplyUpdate(const base::Context& ctx,
                                        const std::string& currentVersion,
                                        const std::string& base) EXCLUDES(runMu, mu);

  // The staged executable's path, or empty.
  std::string PendingUpdate() const EXCLUDES(mu);

  // Ends the process and starts the program again: with a pending update, renames
  // it over the executable and execs it (same process ID and environment, no
  // arguments); without one, starts a fresh copy and exits with status 0. Returns
  // only when it could not even start (the reason is logged); the program then
  // keeps running.
  void RestartApp() EXCLUDES(mu);

 private:
  base::Result<std::string> executable() const;
  base::Result<std::string> doUpdate(const base::Context& ctx, const std::string& currentVersion,
                                     const std::string& base) REQUIRES(runMu);
  void dropPending() EXCLUDES(mu);

  Options options;
  base::Mutex runMu;  // held across one ApplyUpdate
  mutable base::Mutex mu;
  std::string pending GUARDED_BY(mu);
};

}  // namespace velkaris::updater
