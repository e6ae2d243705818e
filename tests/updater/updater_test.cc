// The update check, download, signature check and staging against a local
// update server.
#include "updater/updater.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/log.h"
#include "config/defaults.h"
#include "testutil/testutil.h"
#include "updater/executable.h"
#include "updater/semver.h"
#include "updater/update_fixtures.h"

using namespace velkaris;
namespace fs = std::filesystem;
using testutil::UpdateServer;

namespace {

// Pins the strict grammar: three numbers with no leading zeros, no "v", no surrounding spaces. A
// numeric pre-release part may not start with zero ("1.0.0-01" is refused), while build metadata
// may ("+build.001"). The last case is 2^64, one more than a 64-bit unsigned number holds, so an
// overflowing part has to be refused rather than wrapped to 0.
TEST(SemVer, ParsesOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0.19.0", true},          {"1.0.0-alpha.1", true},   {"1.0.0-x-y.7z.0", true},
      {"1.0.0+build.001", true}, {"1.0.0-rc.1+sha.5114f85", true},
      {"0.20", false},           {"v1.0.0", false},         {"01.0.0", false},
      {"1.00.0", false},         {"1.0.0-", false},         {"1.0.0-01", false},
      {"1.0.0+", false},         {"1.0.0-a..b", false},     {"1.0.0-a_b", false},
      {" 1.0.0", false},         {"1.0.0 ", false},         {"1.0.0.0", false},
      {"", false},               {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(updater::ParseSemVer(c.text).has_value(), c.ok);
  }
}

// Numeric parts have to compare as numbers: as text "beta.11" would sort before "beta.2" and
// "1.10.0" before "1.9.0". The 20-digit pre-release part is larger than a 64-bit integer and still
// has to parse and rank above "1", unlike an oversized major number, which is refused.
TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.9.0",        "1.10.0",        "2.0.0-1",          "2.0.0-99999999999999999999",
                             "2.0.0-a",      "2.0.0"};
  // Stops one short of the end because each step also reads the next element; 14 versions give 13
  // neighbouring pairs. Each pair is compared both ways round, so a comparison that ignores its
  // argument order fails.
  for (size_t i = 0; i + 1 < std::size(ascending); i++) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = updater::ParseSemVer(ascending[i]), b = updater::ParseSemVer(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(updater::ComparePrecedence(*a, *b), 0);
    EXPECT_GT(updater::ComparePrecedence(*b, *a), 0);
  }
  // Build metadata is parsed but carries no weight, so the two versions tie at exactly 0 instead
  // of one ranking higher.
  auto plain = updater::ParseSemVer("1.0.0"), built = updater::ParseSemVer("1.0.0+build.7");
  EXPECT_EQ(updater::ComparePrecedence(*plain, *built), 0);
}

// The scheme maps ws to http and wss to https, and the port is kept. Only the path "/ws" is
// dropped; another path such as "/signal" stays in the base. With no signaling URL the configured
// default applies.
TEST(Updater, BaseFollowsTheSignalingServer) {
  struct Case {
    const char* signaling;
    std::string want;
  };
  const Case cases[] = {
      {"ws://sig.example:8080/ws", "http://sig.example:8080"},
      {"wss://sig.example/ws", "https://sig.example"},
      {"wss://sig.example/signal", "https://sig.example/signal"},
      {"", config::kDefaultUpdateBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signaling);
    EXPECT_EQ(updater::BaseForSignalingURL(c.signaling), c.want);
  }
}

// Compares the whole string, so key order, spacing and the escaping of the quotes inside the
// release notes are all fixed by this test.
TEST(Updater, InfoJSONHasThePageKeys) {
  updater::UpdateInfo info{true, "0.19.0", "0.20.0", "notes \"q\"", "http://h/a.zip"};
  EXPECT_EQ(updater::ToJSON(info),
            R"({"available":true,"current_version":"0.19.0","latest_version":"0.20.0",)"
            R"("release_notes":"notes \"q\"","download_url":"http://h/a.zip"})");
}

// Builds the JSON by plain concatenation without escaping, so names and URLs passed in must not
// contain quotes or backslashes. The size is 1 whatever is really served, and the staging test
// still expects success with larger files, so the updater must not hold a download to this number.
std::string asset(const std::string& name, const std::string& url) {
  return R"({"name":")" + name + R"(","download_url":")" + url + R"(","size":1})";
}

// Claims "available":true whatever the version. The cases with an equal or older version expect
// false all the same, which shows that the client decides by comparing versions and not by this
// flag.
std::string answer(const std::string& latest, const std::vector<std::string>& assets,
                   const std::string& extra = "") {
  std::string list;
  // The comma goes before an asset only when the list already has one, so an empty list yields a
  // valid "[]".
  for (const auto& a : assets) list += (list.empty() ? "" : ",") + a;
  return R"({"available":true,"latest_version":")" + latest +
         R"(","release_notes":"Yenilikler",)" + extra + R"("assets":[)" + list + "]}";
}

// Covers three decisions of the check: whether the answer is usable, whether its version is newer
// than the running one, and which asset fits this platform. A version that does not parse, on
// either side, counts as no update and not as an error.
TEST(CheckForUpdate, ReadsTheServersAnswer) {
  struct Case {
    const char* name;
    UpdateServer::Response resp;
    std::string current = "0.19.0";
    std::string wantError;  // exact; "parse response: " and "update check failed: " match a prefix
    bool available = false;
    std::string latest;
    std::string url;
  };
  const std::string exact = asset("velkaris_linux_amd64.zip", "http://h/exact.zip");
  const Case cases[] = {
      {"leading v is dropped", {200, answer("v0.20.0", {exact})}, "0.19.0", "", true, "0.20.0",
       "http://h/exact.zip"},
      {"equal version", {200, answer("0.19.0", {exact})}, "0.19.0", "", false, "0.19.0", ""},
      {"older version", {200, answer("0.18.9", {exact})}, "0.19.0", "", false, "0.18.9", ""},
      {"two-part version is no update and no error", {200, answer("0.20", {exact})}, "0.19.0", "",
       false, "0.20", ""},
      {"pre-release of the running version is older", {200, answer("0.19.0-rc.1", {exact})},
       "0.19.0", "", false, "0.19.0-rc.1", ""},
      {"pre-release of the next version is newer", {200, answer("0.20.0-rc.1", {exact})}, "0.19.0",
       "", true, "0.20.0-rc.1", "http://h/exact.zip"},
      {"build metadata has no precedence", {200, answer("0.19.0+7", {exact})}, "0.19.0", "", false,
       "0.19.0+7", ""},
      {"running version with a v does not parse", {200, answer("0.20.0", {exact})}, "v0.19.0", "",
       false, "0.20.0", ""},
      {"unavailable server", {503, "busy"}, "0.19.0", "update server returned 503"},
      {"error reported by the server", {200, R"({"error":"maintenance"})"}, "0.19.0",
       "server error: maintenance"},
      {"not JSON", {200, "<html>"}, "0.19.0", "parse response: "},
      {"version of the wrong type", {200, R"({"latest_version":5})"}, "0.19.0", "parse response: "},
      {"exact names compare lower-cased",
       {200, answer("0.20.0", {asset("VELKARIS_LINUX_AMD64.ZIP", "http://h/upper.zip"),
                               asset("velkaris-setup-linux.zip", "http://h/setup.zip")})},
       "0.19.0", "", true, "0.20.0", "http://h/upper.zip"},
      {"an exact name beats an earlier fallback",
       {200, answer("0.20.0", {asset("velkaris-setup-linux.zip", "http://h/setup.zip"),
                               asset("velkaris_linux_amd64", "http://h/bare")})},
       "0.19.0", "", true, "0.20.0", "http://h/bare"},
      {"older release name",
       {200, answer("0.20.0", {asset("tulvamesh_linux_amd64.zip", "http://h/old.zip")})}, "0.19.0",
       "", true, "0.20.0", "http://h/old.zip"},
      {"fallback: a zip naming linux",
       {200, answer("0.20.0", {asset("velkaris_darwin_arm64.zip", "http://h/mac.zip"),
                               asset("something-linux-x64.zip", "http://h/other.zip")})},
       "0.19.0", "", true, "0.20.0", "http://h/other.zip"},
      {"no asset fits", {200, answer("0.20.0", {asset("velkaris_darwin_arm64.zip", "http://h/m")})},
       "0.19.0", "", true, "0.20.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateServer server;
    // The route includes the query with the version exactly as given, "v0.19.0" included. A check
    // that altered the version or the path would get the server's 404 and fail the case.
    server.Route("/api/update/check?v=" + c.current, c.resp);
    updater::Updater u;
    auto got = u.CheckForUpdate(base::Context::Background(), c.current, server.Base());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      // A trailing ": " in the expected text marks a message that goes on with details from a
      // lower layer, such as the JSON parser, so only its start is compared. Other messages have
      // to match in full.
      if (c.wantError.ends_with(": "))
        EXPECT_TRUE(got.error().Text().starts_with(c.wantError)) << got.error().Text();
      else
        EXPECT_EQ(got.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Available, c.available);
    EXPECT_EQ(got->CurrentVersion, c.current);
    EXPECT_EQ(got->LatestVersion, c.latest);
    EXPECT_EQ(got->ReleaseNotes, "Yenilikler");
    // The URL is expected to be empty when there is no update, even if a fitting asset was listed.
    // It is also empty when an update exists but no asset fits, so Available alone does not
    // promise something to download.
    EXPECT_EQ(got->DownloadURL, c.url);
  }
}

// Three ways to get no answer: the check's own time limit, the caller's cancellation and a refused
// connection. The error kind has to tell the first two apart.
TEST(CheckForUpdate, TransportFailuresTimeOutAndCancellation) {
  UpdateServer server;
  // The third field is Hang, so the request is taken and recorded but never answered.
  server.Route("/api/update/check?v=0.19.0", {200, "", true});
  updater::Updater u(updater::Options{.CheckTimeout = std::chrono::milliseconds(300)});
  auto hung = u.CheckForUpdate(base::Context::Background(), "0.19.0", server.Base());
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Text().starts_with("update check failed: ")) << hung.error().Text();
  EXPECT_TRUE(hung.error().Is(base::Kind::DeadlineExceeded));

  // The caller's context ends a check that has no answer yet.
  updater::Updater patient(updater::Options{.CheckTimeout = std::chrono::seconds(60)});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // The first request is the one that timed out above; the second is the check made by
    // `patient`. Waiting for it means the cancellation arrives while that request is in flight,
    // and the 60-second limit is far enough away that it cannot be what ends the check.
    testutil::WaitFor([&] { return server.Requests().size() == 2; });
    ctx.Cancel();
  });
  auto cancelled = patient.CheckForUpdate(ctx, "0.19.0", server.Base());
  // Joined before the assertions, because a failing ASSERT returns from the test at once and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::Kind::Cancelled)) << cancelled.error().Text();

  // Relies on nothing listening on port 1, so the connection fails without waiting for a time
  // limit.
  auto refused = u.CheckForUpdate(base::Context::Background(), "0.19.0", "http://127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("update check failed: ")) << refused.error().Text();
}

// Sorted because directory iteration has no defined order and the callers compare whole lists. It
// lists one level only, and throws if the directory does not exist.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One install: bin/velkaris is the running program, tmp the temporary directory.
struct Install {
  // Declared first because bin, exe and tmp are initialised from it in declaration order. Members
  // die in reverse order, so the directory is removed after the server is gone.
  testutil::TempDir root;
  fs::path bin = root / "bin";
  fs::path exe = bin / "velkaris";
  fs::path tmp = root / "tmp";
  UpdateServer server;
  testutil::SigningKey publisher;
  updater::Options options;
  std::vector<std::string> assets;

  Install() {
    // Writing this file also creates bin. The text is a marker: the tests read it back to show
    // that the running program is not touched.
    testutil::WriteFile(exe, "old program");
    fs::permissions(exe, fs::perms(0755));
    fs::create_directories(tmp);
    // The options steer the updater to the fixture's key and paths instead of the built-in key,
    // the system's temporary directory and the test binary itself. They are read when an Updater
    // is constructed from them, so a test has to change them before that.
    options.PublicKey = publisher.PublicBase64();
    options.TempDir = tmp.string();
    options.ExecutablePath = exe.string();
    options.CheckTimeout = options.DownloadTimeout = std::chrono::seconds(10);
  }
  // Serves `bytes` at `path` and lists it, with a signature by `signer` unless null.
  void Publish(const std::string& name, const std::string& bytes, const testutil::SigningKey* signer,
               const std::string& path, const std::string& url = "") {
    server.Route(path, {200, bytes});
    // By default the asset is listed with its absolute URL. A given `url` is listed word for word
    // instead, which lets a case announce a relative reference while the bytes are still served at
    // `path`.
    assets.push_back(asset(name, url.empty() ? server.Base() + path : url));
    // The signature covers the asset's bytes as served, so for an archive it is over the ZIP and
    // not over the program inside. It is listed as a separate asset named after the first with
    // ".sig" added.
    if (signer) {
      server.Route(path + ".sig", {200, signer->Sign(bytes)});
      assets.push_back(asset(name + ".sig", server.Base() + path + ".sig"));
    }
  }
  // Copies the asset list into the answer at this moment, so it has to follow the Publish calls.
  // The route answers only a check made with running version 0.19.0.
  void Announce(const std::string& latest = "v0.20.0") {
    server.Route("/api/update/check?v=0.19.0", {200, answer(latest, assets)});
  }
};

// Has a valid header for this build's platform, so it passes the executable check, and a tail that
// makes it easy to tell from "old program".
const std::string kRelease = testutil::MakeElf("new program");

// Each case changes a fresh install and then runs the whole update. A success leaves one staged
// file beside the program; a failure leaves nothing new in either directory and reports the exact
// reason. The running program stays as it was in both.
TEST(ApplyUpdate, DownloadsVerifiesAndStagesOrLeavesNothing) {
  testutil::SigningKey stranger;
  // The program comes last, after a text file and a directory entry, so taking simply the first
  // entry would fail.
  const std::string zip = testutil::MakeZip({{"README.txt", "read me"},
                                             {"velkaris_0.20.0/", ""},
                                             {"velkaris_0.20.0/velkaris", kRelease}});
  const std::string html = "<html><body>Not found</body></html>";
  struct Case {
    const char* name;
    std::function<void(Install&)> setup;
    std::string wantError;  // empty: staged kRelease, version 0.20.0
  };
  const Case cases[] = {
      {"zip with a text file, a directory and the executable in a sub-directory",
       [&](Install& in) { in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/dl/v.zip"); }},
      {"bare executable asset",
       [&](Install& in) { in.Publish("velkaris_linux_amd64", kRelease, &in.publisher, "/dl/bin"); }},
      {"path under the server base",
       [&](Install& in) {
         // A reference that starts with "/" is resolved against the server's base, giving Base() +
         // "/files/v.zip".
         in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/files/v.zip", "/files/v.zip");
       }},
      {"reference relative to the request",
       [&](Install& in) {
         // Without a leading "/" the reference is relative to the check request: "files/v.zip"
         // seen from /api/update/check becomes /api/update/files/v.zip.
         in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/api/update/files/v.zip",
                    "files/v.zip");
       }},
      {"entry named with ../ lands only at the fixed destination",
       [&](Install& in) {
         // The entry's name must play no part in where the program is written; the case expects
         // the same staged file as the others.
         in.Publish("velkaris_linux_amd64.zip", testutil::MakeZip({{"../../../../escaped", kRelease}}),
                    &in.publisher, "/dl/v.zip");
       }},
      {"a configured key replaces the built-in one",
       [&](Install& in) {
         in.options.PublicKey = stranger.PublicBase64();
         in.Publish("velkaris_linux_amd64.zip", zip, &stranger, "/dl/v.zip");
       }},
      {"HTML page instead of a zip",
       [&](Install& in) { in.Publish("velkaris_linux_amd64.zip", html, &in.publisher, "/dl/v.zip"); },
       "download: downloaded file is not a valid zip (size=" + std::to_string(html.size()) +
           ", starts with: " + base::Quote(html) + ")"},
      {"archive with only a text file",
       [&](Install& in) {
         in.Publish("velkaris_linux_amd64.zip",
                    testutil::MakeZip({{"notes.txt", std::string(200, 'n')}}), &in.publisher,
                    "/dl/v.zip");
       },
       "extract zip: no executable found in zip"},
      {"a signed release for another machine",
       [&](Install& in) {
         // The signature is good, so the refusal comes from the platform check alone. In the
         // message 183 is EM_AARCH64 and 62 is EM_X86_64.
         in.Publish("velkaris_linux_amd64.zip",
                    testutil::MakeZip({{"velkaris", testutil::MakeElf("arm", {.Machine = EM_AARCH64})}}),
                    &in.publisher, "/dl/v.zip");
       },
       "update is not a linux/amd64 program: ELF machine 183, this build needs 62"},
      {"a signed shell script",
       [&](Install& in) {
         in.Publish("velkaris_linux_amd64", "#!/bin/sh\nrm -rf ~\n", &in.publisher, "/dl/bin");
       },
       "update is not a linux/amd64 program: not an ELF file"},
      {"no matching asset",
       [&](Install& in) { in.Publish("velkaris_darwin_arm64.zip", zip, &in.publisher, "/dl/m.zip"); },
       "no matching asset for linux/amd64"},
      {"download refused",
       [&](Install& in) {
         // Listed without a route, so the server answers 404. No signature is listed either, yet
         // the download error is expected, so a failed download is reported ahead of a missing
         // signature.
         in.assets.push_back(asset("velkaris_linux_amd64.zip", in.server.Base() + "/gone.zip"));
       },
       "download: download returned 404: not here"},
      {"a long refusal is read only to 512 bytes",
       [&](Install& in) {
         in.assets.push_back(asset("velkaris_linux_amd64.zip", in.server.Base() + "/gone.zip"));
         in.server.Route("/gone.zip", {500, std::string(100000, 'x')});
       },
       "download: download returned 500: " + std::string(512, 'x')},
      {"signature missing",
       [&](Install& in) { in.Publish("velkaris_linux_amd64.zip", zip, nullptr, "/dl/v.zip"); },
       "update failed signature verification: no signature asset velkaris_linux_amd64.zip.sig"},
      {"signed by another key",
       [&](Install& in) { in.Publish("velkaris_linux_amd64.zip", zip, &stranger, "/dl/v.zip"); },
       "update failed signature verification: signature does not match"},
      {"one flipped byte in the asset",
       [&](Install& in) {
         in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/dl/v.zip");
         std::string tampered = zip;
         // Flips one bit in the middle, which leaves the start of the archive and its length as
         // they were. The signature served is still the one for the untouched bytes, so only
         // verification can notice the change.
         tampered[tampered.size() / 2] ^= 0x01;
         in.server.Route("/dl/v.zip", {200, tampered});
       },
       "update failed signature verification: signature does not match"},
      {"signature listed but not served",
       [&](Install& in) {
         in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/dl/v.zip");
         in.server.Route("/dl/v.zip.sig", {404, "no sig"});
       },
       "update failed signature verification: download signature: download returned 404: no sig"},
      {"oversized signature",
       [&](Install& in) {
         in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/dl/v.zip");
         // Of the 100000 bytes served the message mentions 4096, because reading stops there; the
         // length is then held against the 64 bytes of an Ed25519 signature.
         in.server.Route("/dl/v.zip.sig", {200, std::string(100000, 's')});
       },
       "update failed signature verification: signature is 4096 bytes, not 64"},
      {"the built-in key refuses a release signed by anyone else",
       [&](Install& in) {
         in.options.PublicKey.clear();
         in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/dl/v.zip");
       },
       "update failed signature verification: signature does not match"},
      {"malformed configured key",
       [&](Install& in) {
         // Eight base64 characters carry at most six bytes, so this cannot be a 32-byte key. The
         // mistake surfaces during the update, as a verification failure, and does not fall back
         // to the built-in key.
         in.options.PublicKey = "c2hvcnQ=";
         in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/dl/v.zip");
       },
       "update failed signature verification: update_public_key: public key is not the base64 of 32 "
       "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    // Order matters: the setup may add assets and change options, Announce freezes the asset list,
    // and the Updater then takes the options.
    c.setup(in);
    in.Announce();
    updater::Updater u(in.options);
    auto got = u.ApplyUpdate(base::Context::Background(), "0.19.0", in.server.Base());
    // The message after << is evaluated only if the expectation fails, so the index [0] is not
    // reached when the list is empty.
    EXPECT_TRUE(namesIn(in.tmp).empty()) << "left in the temporary directory: " << namesIn(in.tmp)[0];
    EXPECT_FALSE(fs::exists(in.root.Path().parent_path() / "escaped"));
    // Holds after a success too: applying only stages the new program, and the swap is left to the
    // restart.
    EXPECT_EQ(testutil::ReadFile(in.exe), "old program");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
      EXPECT_EQ(u.PendingUpdate(), "");
      EXPECT_EQ(namesIn(in.bin), std::vector<std::string>{"velkaris"});
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Announced as "v0.20.0"; the returned version has lost the "v", which makes it comparable
    // with a running version such as "0.19.0".
    EXPECT_EQ(*got, "0.20.0");
    const fs::path staged = in.bin / ".velkaris.update";
    EXPECT_EQ(u.PendingUpdate(), staged.string());
    // The staged file has to be the extracted program, not the archive that carried it.
    EXPECT_EQ(testutil::ReadFile(staged), kRelease);
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // "." sorts before "v", hence this order. The extra parentheses keep the preprocessor from
    // splitting the macro's arguments at the comma inside the braces.
    EXPECT_EQ(namesIn(in.bin), (std::vector<std::string>{".velkaris.update", "velkaris"}));
  }
}

TEST(CheckExecutable, TakesOnlyAProgramForThisPlatform) {
  // A program from the real linker guards against a check that accepts only the small headers made
  // by MakeElf.
  auto self = testutil::ReadFile("/proc/self/exe");
  EXPECT_TRUE(updater::CheckExecutable(self)) << "this very test program";
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantError;  // empty: accepted
  };
  // The cases that override a field change just that one and keep the others acceptable, so the
  // message shows which check refused. Twenty bytes are enough for the ELF magic but not for the
  // 64-byte header, which is why that case is truncated and not "not an ELF file".
  const Case cases[] = {
      {"position-independent executable", testutil::MakeElf("x"), ""},
      {"fixed-address executable", testutil::MakeElf("x", {.Type = ET_EXEC}), ""},
      {"script", "#!/bin/sh\necho hi\n", "not an ELF file"},
      {"empty", "", "not an ELF file"},
      {"header cut short", testutil::MakeElf("").substr(0, 20), "truncated ELF header"},
      {"32-bit", testutil::MakeElf("x", {.Class = ELFCLASS32}), "ELF class 1, this build needs 2"},
      {"big-endian", testutil::MakeElf("x", {.Data = ELFDATA2MSB}), "ELF byte order 2, this build needs 1"},
      {"another machine", testutil::MakeElf("x", {.Machine = EM_AARCH64}), "ELF machine 183, this build needs 62"},
      {"object file", testutil::MakeElf("x", {.Type = ET_REL}), "ELF type 1 is not a program"},
      {"core dump", testutil::MakeElf("x", {.Type = ET_CORE}), "ELF type 4 is not a program"},
      {"library without an entry point", testutil::MakeElf("x", {.Entry = 0}), "ELF file without an entry point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = updater::CheckExecutable(c.bytes);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
    }
  }
}

#if defined(__aarch64__)
// The expected machine follows the architecture this test is compiled for, so the unmodified image
// is acceptable on both.
constexpr uint16_t kPeMachine = 0xaa64;
#else
constexpr uint16_t kPeMachine = 0x8664;
#endif

// A minimal PE32+ image: DOS header, PE signature, file and optional header.
struct PeShape {
  // The defaults describe an acceptable program, so a case overrides just the field under test.
  // For Characteristics, 0x2022 adds the DLL bit 0x2000 and 0x0020 lacks the executable-image bit
  // 0x0002.
  uint16_t Machine = kPeMachine;
  uint16_t Characteristics = 0x0022;  // executable image, large addresses
  uint16_t Magic = 0x20b;
  uint32_t Entry = 0x1000;
};
std::string makePe(PeShape p = {}) {
  // The signature sits at 0x80, the 20-byte file header at 0x84 and the 240-byte optional header
  // at 0x98 (0x80 + 4 + 20), 392 bytes in total. Everything not set below stays zero.
  std::string b(0x80 + 4 + 20 + 240, '\0');
  // PE fields are little-endian: 0x8664 is stored as 0x64, 0x86. Writing single bytes keeps this
  // independent of the host's byte order and of alignment.
  auto put16 = [&](size_t at, uint16_t v) { b[at] = char(v & 0xff), b[at + 1] = char(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, uint16_t(v & 0xffff)), put16(at + 2, uint16_t(v >> 16)); };
  b[0] = 'M', b[1] = 'Z';
  // Offset 0x3c of the DOS header holds the position of the PE signature.
  put32(0x3c, 0x80);
  // The explicit length 4 keeps the two NUL bytes. Built from the literal alone, the string would
  // end after "PE", and replacing four bytes by two would shift all later fields.
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(0x84, p.Machine);
  put16(0x84 + 16, 240);  // size of the optional header
  put16(0x84 + 18, p.Characteristics);
  put16(0x98, p.Magic);
  put32(0x98 + 16, p.Entry);
  return b;
}

// The check works on bytes in memory, so Windows images can be tested on this platform too.
TEST(CheckWindowsExecutable, TakesOnlyAProgramForThisMachine) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantError;  // empty: accepted
  };
  // The first 0x40 bytes include the offset field but not the 0x80 it points to; 0x90 bytes end
  // inside the file header. Setting byte 0x3d to 0x7f turns the offset 0x80 into 0x7f80, or 32640,
  // far beyond the 392 bytes, and must be caught before anything is read there.
  const Case cases[] = {
      {"program", makePe(), ""},
      {"ELF program", testutil::MakeElf("x"), "not a Windows program"},
      {"empty", "", "not a Windows program"},
      {"DOS header only", makePe().substr(0, 0x40), "truncated PE header"},
      {"PE header cut short", makePe().substr(0, 0x90), "truncated PE header"},
      {"PE offset past the end", [] { auto b = makePe(); b[0x3d] = 0x7f; return b; }(), "truncated PE header"},
      {"no PE signature", [] { auto b = makePe(); b[0x81] = 'X'; return b; }(), "not a Windows program"},
      {"32-bit x86", makePe({.Machine = 0x14c}), base::Sprintf("PE machine 0x14c, this build needs 0x%x", kPeMachine)},
      {"DLL", makePe({.Characteristics = 0x2022}), "PE file is not a program"},
      {"object, not an image", makePe({.Characteristics = 0x0020}), "PE file is not a program"},
      {"PE32 optional header", makePe({.Magic = 0x10b}), "PE optional header 0x10b, this build needs PE32+"},
      {"no entry point", makePe({.Entry = 0}), "PE file without an entry point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = updater::CheckWindowsExecutable(c.bytes);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
    }
  }
}

// An update that finds nothing newer succeeds and returns the running version, so callers compare
// the result with their own version to learn whether there is anything to restart into.
TEST(ApplyUpdate, NothingNewDownloadsNothing) {
  Install in;
  // These two bytes are not a usable archive, so downloading them could not end in the success
  // expected below.
  in.Publish("velkaris_linux_amd64.zip", "PK", &in.publisher, "/dl/v.zip");
  in.Announce("0.19.0");
  updater::Updater u(in.options);
  auto got = u.ApplyUpdate(base::Context::Background(), "0.19.0", in.server.Base());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "0.19.0");
  EXPECT_EQ(u.PendingUpdate(), "");
  // The check is the only request, which shows that neither the asset nor its signature was
  // fetched.
  EXPECT_EQ(in.server.Requests(), std::vector<std::string>{"/api/update/check?v=0.19.0"});
}

// After a failed attempt the earlier staged program must not be applied at the next restart,
// although it was verified in its time.
TEST(ApplyUpdate, AFailedUpdateDropsTheOneStagedBefore) {
  Install in;
  const std::string zip = testutil::MakeZip({{"velkaris", kRelease}});
  in.Publish("velkaris_linux_amd64.zip", zip, &in.publisher, "/dl/v.zip");
  in.Announce();
  updater::Updater u(in.options);
  testutil::LogCapture log;
  ASSERT_TRUE(u.ApplyUpdate(base::Context::Background(), "0.19.0", in.server.Base()));
  ASSERT_NE(u.PendingUpdate(), "");
  // The log keeps the version as announced, "v" included, unlike the version ApplyUpdate returns.
  EXPECT_TRUE(log.Contains("downloading update v0.20.0 from " + in.server.Base() + "/dl/v.zip"));
  EXPECT_TRUE(log.Contains("update downloaded to " + (in.bin / ".velkaris.update").string() +
                           " — will apply on restart"));

  testutil::SigningKey stranger;
  // Replaces only the signature. The archive is the one that was accepted a moment ago, so the
  // second attempt fails at verification, after the download.
  in.server.Route("/dl/v.zip.sig", {200, stranger.Sign(zip)});
  auto again = u.ApplyUpdate(base::Context::Background(), "0.19.0", in.server.Base());
  ASSERT_FALSE(again);
  // Both traces have to go: the path the updater remembers and the file beside the program.
  EXPECT_EQ(u.PendingUpdate(), "");
  EXPECT_EQ(namesIn(in.bin), std::vector<std::string>{"velkaris"});
}

}  // namespace

namespace {

TEST(ApplyUpdate, AStalledDownloadEndsAtItsLimitAndLeavesNothing) {
  Install in;
  in.Publish("velkaris_linux_amd64.zip", "", &in.publisher, "/dl/v.zip");
  // Replaces the empty body with a route that hangs, while the asset and its signature stay
  // listed.
  in.server.Route("/dl/v.zip", {200, "", true});
  in.Announce();
  // Shortens only the download's limit, before the Updater takes the options. The check keeps its
  // 10 seconds, so the deadline reported below belongs to the download, as the "download: " prefix
  // confirms.
  in.options.DownloadTimeout = std::chrono::milliseconds(300);
  updater::Updater u(in.options);
  auto got = u.ApplyUpdate(base::Context::Background(), "0.19.0", in.server.Base());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("download: ")) << got.error().Text();
  EXPECT_TRUE(got.error().Is(base::Kind::DeadlineExceeded));
  EXPECT_EQ(u.PendingUpdate(), "");
  EXPECT_TRUE(namesIn(in.tmp).empty());
}

}  // namespace
