/*
 * Drives the application object the way its page does and compares exact error texts, JSON
 * results, saved files and stored rows. Tests call either the typed methods directly or the table
 * from boundMethods, which takes a JSON argument array and checks it before the method runs. A
 * running program needs HOME pointed at a temporary directory and its config.json written before
 * startup, then shutdown before that directory goes. Started wraps this order for the binding
 * tests, while the startup tests do it by hand because they plant a store or key file first or
 * start the program twice. Several tests share one fixed port, so a program must be shut down
 * before the next one starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/app.h"
#include "app/bindings.h"
#include "base/env.h"
#include "base/log.h"
#include "config/config.h"
#include "p2p/transport.h"
#include "p2p/node.h"
#include "sync/engine.h"
#include "sync/versions.h"
#include "shell/shell.h"
#include "store/store.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

// A started program on a private home, without a window.
struct Started {
  // Member order matters: env and dataDir are built from root, and destruction runs in reverse, so
  // the app is released before env and root are.
  testutil::TempDir root;
  testutil::ScopedEnv env{"HOME", (root / "home").string()};
  fs::path dataDir = root / "home" / ".velkaris";
  std::unique_ptr<app::App> a;

  // The configuration goes to disk before startup so that this run reads it. FolderRecordKeys
  // relies on the default port, expecting 43201 back from GetDeviceInfo.
  explicit Started(const std::string& config = R"({"listen_port": 43201})") {
    testutil::WriteFile(dataDir / "config.json", config);
    a = app::NewApp();
    a->startup();
    base::SetLogFd(-1);
  }
  // A failed ASSERT returns from the test early, so shutdown sits in the destructor, where it
  // still runs.
  ~Started() { a->shutdown(); }
};

// A 32-character lower-case key, the same length as the IDs AddFolder makes. The join case with
// spaces and capitals must end up as exactly this text.
const std::string kKey2 = "0123456789abcdef0123456789abcdef";

// Success becomes the empty string, so a case that wants "" demands that the call succeeded.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().Text(); }
// The same for calls that return a value; the value itself is dropped.
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

}  // namespace

// Each case runs on a fresh program holding one folder, labelled "ilk", at `dir`.
TEST(Bindings, FolderValidationTexts) {
  struct Case {
    const char* name;
    // The id is that of the "ilk" folder already added. Only the duplicate-key case uses it.
    std::function<std::string(app::App&, const fs::path& root, const fs::path& dir, const std::string& id)> run;
    std::string want;  // "{root}" stands for the temporary root
    // Optional, and run for refused calls too, where it checks that nothing was left on disk.
    std::function<void(app::App&, const fs::path& root)> after;
  };
  const Case cases[] = {
      {"add: missing path",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         // Nothing creates "yok", so the answer must carry the system's own text for a missing
         // path.
         return errorOf(a.AddFolder("x", (root / "yok").string(), false));
       },
       "klasor bulunamadi: stat {root}/yok: no such file or directory"},
      {"add: a file, not a directory",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         testutil::WriteFile(root / "dosya", "x");
         return errorOf(a.AddFolder("x", (root / "dosya").string(), false));
       },
       "belirtilen yol bir klasor degil: {root}/dosya"},
      {"add: same directory with a trailing separator",
       [](app::App& a, const fs::path&, const fs::path& dir, const std::string&) {
         // "ilk" was added without the slash, so a plain text comparison of the two paths would
         // miss the duplicate.
         return errorOf(a.AddFolder("x", dir.string() + "/", false));
       },
       "bu klasor zaten kullaniliyor: ilk"},
      {"add: same directory through '.' and '..'",
       [](app::App& a, const fs::path&, const fs::path& dir, const std::string&) {
         // With dir at {root}/ilk this spells {root}/ilk/./../ilk, which leads back to the same
         // directory.
         return errorOf(a.AddFolder("x", (dir / "." / ".." / dir.filename()).string(), false));
       },
       "bu klasor zaten kullaniliyor: ilk"},
      {"add: the data directory",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         return errorOf(a.AddFolder("x", (root / "home" / ".velkaris").string(), false));
       },
       "bu klasor veri dizininin icinde"},
      {"add: a link to the data directory",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         // The link itself lies outside the data directory, so the refusal depends on following it
         // to its target.
         fs::create_directory_symlink(root / "home" / ".velkaris", root / "kisayol");
         return errorOf(a.AddFolder("x", (root / "kisayol").string(), false));
       },
       "bu klasor veri dizininin icinde"},
      {"add: the root directory",
       [](app::App& a, const fs::path&, const fs::path&, const std::string&) {
         // "/" also contains the data directory and "ilk", yet the expected text is its own, so
         // this test must come before the containment checks.
         return errorOf(a.AddFolder("x", "/", false));
       },
       "kok dizin paylasilamaz"},
      {"add: inside another folder",
       [](app::App& a, const fs::path&, const fs::path& dir, const std::string&) {
         // The subdirectory has to exist, or AddFolder would answer that the path is missing
         // instead of nested.
         fs::create_directories(dir / "alt");
         return errorOf(a.AddFolder("x", (dir / "alt").string(), false));
       },
       "bu klasor baska bir paylasilan klasorun icinde"},
      {"add: around another folder",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         // The temporary root holds both "ilk" and the data directory in home; the expected answer
         // is the one about the shared folder.
         return errorOf(a.AddFolder("x", root.string(), false));
       },
       "bu klasor baska bir paylasilan klasoru iceriyor"},
      {"join: inside the legacy data directory, nothing created",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         // Joining creates a missing directory, unlike adding, so the location must be refused
         // before anything is made. The hook would find even the parent directory if it were.
         return errorOf(a.JoinFolder(kKey2, "x", (root / "home" / ".morrastavine" / "alt").string(), false));
       },
       "bu klasor veri dizininin icinde",
       [](app::App&, const fs::path& root) { EXPECT_FALSE(fs::exists(root / "home" / ".morrastavine")); }},
      {"join: inside another folder, nothing created",
       [](app::App& a, const fs::path&, const fs::path& dir, const std::string&) {
         return errorOf(a.JoinFolder(kKey2, "x", (dir / "yeni").string(), false));
       },
       "bu klasor baska bir paylasilan klasorun icinde",
       [](app::App&, const fs::path& root) { EXPECT_FALSE(fs::exists(root / "ilk" / "yeni")); }},
      {"join: key already configured, before the path is looked at",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string& id) {
         // A folder's ID is also its share key, so joining with the ID of "ilk" is a duplicate.
         // The path would be acceptable on its own, and the hook proves that not even "yeni" was
         // created for it.
         return errorOf(a.JoinFolder(id, "x", (root / "yeni" / "alt").string(), false));
       },
       "bu klasor zaten ekli",
       [](app::App&, const fs::path& root) { EXPECT_FALSE(fs::exists(root / "yeni")); }},
      {"join: empty key",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         return errorOf(a.JoinFolder("", "x", (root / "yeni").string(), false));
       },
       "paylasim anahtari bos olamaz",
       [](app::App&, const fs::path& root) { EXPECT_FALSE(fs::exists(root / "yeni")); }},
      {"join: path of another folder",
       [](app::App& a, const fs::path&, const fs::path& dir, const std::string&) {
         return errorOf(a.JoinFolder(kKey2, "x", dir.string(), false));
       },
       "bu klasor zaten kullaniliyor: ilk"},
      {"join: a file, not a directory",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         testutil::WriteFile(root / "dosya", "x");
         return errorOf(a.JoinFolder(kKey2, "x", (root / "dosya").string(), false));
       },
       "belirtilen yol bir klasor degil: {root}/dosya"},
      {"join: key trimmed and lowered, missing directory created",
       [](app::App& a, const fs::path& root, const fs::path&, const std::string&) {
         // Two leading spaces and a tab are stripped and ABCDEF is lowered, which gives kKey2.
         // Both missing levels, "yeni" and "alt", must be created.
         return errorOf(a.JoinFolder("  0123456789ABCDEF0123456789abcdef\t", "x", (root / "yeni" / "alt").string(), true));
       },
       "",
       [](app::App& a, const fs::path& root) {
         EXPECT_TRUE(fs::is_directory(root / "yeni" / "alt"));
         // Looking the folder up under kKey2 shows that the normalized key was stored, not the
         // text as typed.
         auto f = a.Configuration()->GetFolder(kKey2);
         // Inside a lambda this returns from the hook alone, which is enough to keep the lines
         // below from dereferencing a missing folder.
         ASSERT_TRUE(f);
         EXPECT_TRUE(f->ReadOnly);
         EXPECT_TRUE(f->AutoAcceptPeers);
         EXPECT_EQ(f->Path, (root / "yeni" / "alt").string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh program per case keeps cases independent of order. It is destroyed at the end of the
    // iteration, which frees the port for the next one.
    Started s;
    const fs::path dir = s.root / "ilk";
    fs::create_directories(dir);
    auto id = s.a->AddFolder("ilk", dir.string(), false);
    ASSERT_TRUE(id) << id.error().Text();
    // Counted after "ilk" is added, so a refused call must leave this same number.
    const size_t before = s.a->Configuration()->GetFolders().size();
    std::string want = c.want;
    // Replaces the first "{root}" only (6 characters); no expected text has more than one. With
    // root /tmp/t, "{root}/dosya" becomes "/tmp/t/dosya".
    if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, s.root.Str());
    EXPECT_EQ(c.run(*s.a, s.root.Path(), dir, *id), want);
    // The one case that wants an empty text succeeds and adds a folder, so the count is compared
    // for refusals alone.
    if (!want.empty()) {
      EXPECT_EQ(s.a->Configuration()->GetFolders().size(), before) << "nothing changed";
    }
    if (c.after) c.after(*s.a, s.root.Path());
  }
}

TEST(Bindings, AddedFolderIsListedAndSaved) {
  Started s;
  const fs::path dir = s.root / "belgeler";
  fs::create_directories(dir);
  // An empty label is accepted, and the trailing slash is there to show below that the path is not
  // rewritten.
  auto id = s.a->AddFolder("", dir.string() + "/", true);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 32u);
  auto list = s.a->GetFolders();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, *id);
  EXPECT_EQ((*list)[0].ShareKey, *id);
  EXPECT_EQ((*list)[0].Path, dir.string() + "/") << "the path is stored as given";
  EXPECT_TRUE((*list)[0].ReadOnly);
  EXPECT_TRUE((*list)[0].AutoAcceptPeers);
  // Loads the file anew instead of asking the running program, so it proves that the folder
  // reached the disk.
  auto saved = config::Load((s.dataDir / "config.json").string());
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)->GetFolders().size(), 1u);

  ASSERT_TRUE(s.a->RemoveFolder(*id));
  EXPECT_TRUE(s.a->GetFolders()->empty());
  EXPECT_TRUE(fs::is_directory(dir)) << "removing a folder leaves its files";
  EXPECT_EQ(errorOf(s.a->RemoveFolder("not-configured")), "klasor bulunamadi");
}

// The page may call before start-up has made anything.
TEST(Bindings, BeforeStartup) {
  // This program is never started, so there is nothing to shut down either. Each call must cope
  // with missing parts by returning an error or an empty answer, not by crashing.
  auto a = app::NewApp();
  EXPECT_FALSE(a->GetFolders());
  EXPECT_FALSE(a->AddFolder("x", "/", false));
  EXPECT_FALSE(a->JoinFolder("k", "x", "/", false));
  EXPECT_FALSE(a->RemoveFolder("k"));
  EXPECT_FALSE(a->GetDeviceInfo());
  EXPECT_FALSE(a->SetDeviceName("x"));
  EXPECT_FALSE(a->GetLanguage());
  EXPECT_FALSE(a->SelectFolder());
  EXPECT_EQ(errorOf(a->GetTransfers()), "transport is not running yet");
  EXPECT_EQ(a->GetCloseBehaviour(), "") << "no window yet";
  // Pending peers and approval are exceptions among these calls: before start-up they report
  // success, the first with an empty list.
  auto pending = a->GetPendingPeers("k");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_TRUE(a->ApprovePeer("k", "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo"));
  EXPECT_EQ(a->GetNodeAddr(), "");
  EXPECT_EQ(errorOf(a->ConnectToPeer("/ip4/127.0.0.1/tcp/1")), "P2P node is not running");
  EXPECT_TRUE(a->GetConnectionInfo().Offline);

  auto bound = app::boundMethods(*a);
  auto info = bound.at("GetConnectionInfo")(shell::Json::array());
  ASSERT_TRUE(info);
  // The whole record is compared, so the keys a running node adds, such as peer_id, must be absent
  // here and not merely empty.
  EXPECT_EQ(base::json::Dump(*info), R"({"status":"offline"})");
}

TEST(Bindings, BoundMethodsCheckTheirArguments) {
  auto a = app::NewApp();
  auto bound = app::boundMethods(*a);
  // Adding or removing a bound method changes this count, so the number has to be updated along
  // with the table.
  EXPECT_EQ(bound.size(), 47u);
  struct Case {
    const char* name;
    const char* method;
    const char* args;
    std::string want;  // result JSON, or "bad: <text>"
  };
  // The program is not started, so AddFolder and JoinFolder would fail anyway; getting the
  // argument text shows that arguments are checked first. Positions count from 1, and in ["k", 2,
  // "/", 0] both 2 and 4 are wrong but 2 is reported. A number passes as whole by value, so 1024.0
  // is accepted and 1.5 is not.
  const Case cases[] = {
      {"format bytes", "FormatBytes", "[1536]", R"("1.5 KB")"},
      {"a whole number written with a point", "FormatBytes", "[1024.0]", R"("1.0 KB")"},
      {"a fraction", "FormatBytes", "[1.5]", "bad: argument 1 must be a whole number"},
      {"too few", "FormatBytes", "[]", "bad: want 1 argument(s), got 0"},
      {"too many", "GetPlatform", "[1]", "bad: want 0 argument(s), got 1"},
      {"a string expected", "AddFolder", R"([1, "/", false])", "bad: argument 1 must be a string"},
      {"a boolean expected", "AddFolder", R"(["x", "/", "no"])", "bad: argument 3 must be a boolean"},
      {"the first misfit is named", "JoinFolder", R"(["k", 2, "/", 0])", "bad: argument 2 must be a string"},
      {"no result is null", "ShowWindow", "[]", "null"},
      {"platform", "GetPlatform", "[]", R"("linux")"},
      {"version", "GetVersion", "[]", R"("0.19.0")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = bound.at(c.method)(*base::json::Parse(c.args));
    if (out) {
      EXPECT_EQ(base::json::Dump(*out), c.want);
    } else {
      // The error must be marked as a malformed call as well as carry the right text, since the
      // shell tells the two sorts of failure apart by that mark.
      EXPECT_TRUE(shell::IsBadArguments(out.error()));
      EXPECT_EQ("bad: " + out.error().Text(), c.want);
    }
  }
}

// The limits start from the file, are saved when set and reach the transfers of
// the running program at once.
TEST(Bindings, BandwidthLimitsAreSavedAndApplied) {
  Started s(R"({"listen_port": 43202, "max_upload_rate": 5000, "max_download_rate": -3})");
  auto bound = app::boundMethods(*s.a);
  // A reference to the running program's own limits, so the checks below see a change as transfers
  // would, without a restart.
  auto& limits = *s.a->Transport()->Limits();
  auto get = [&] {
    auto out = bound.at("GetBandwidthLimits")(shell::Json::array());
    return out ? base::json::Dump(*out) : out.error().Text();
  };
  // The dump lists keys alphabetically, so download comes before upload although the file names
  // them the other way round.
  EXPECT_EQ(get(), R"({"max_download_rate":0,"max_upload_rate":5000})") << "a negative rate in the file is none";
  EXPECT_EQ(limits.UploadBucket().Rate(), 5000);
  EXPECT_FALSE(limits.DownloadBucket().Limited());

  struct Case {
    const char* name;
    const char* args;
    std::string wantError;
    // The cases share one program and build on each other, so their order matters: the refused one
    // repeats the rates that the first one left.
    int64_t up, down;  // in effect afterwards
  };
  const Case cases[] = {
      {"both set", "[10000000, 2000000]", "", 10000000, 2000000},
      {"a negative rate is refused and changes nothing", "[-1, 5]", "hiz siniri negatif olamaz", 10000000, 2000000},
      {"zero lifts a limit", "[0, 2000000]", "", 0, 2000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments are upload, then download. For [-1, 5] the valid 5 must not be applied either, so
    // both rates have to be checked before one is stored.
    auto out = bound.at("SetBandwidthLimits")(*base::json::Parse(c.args));
    EXPECT_EQ(out ? "" : out.error().Text(), c.wantError);
    EXPECT_EQ(limits.UploadBucket().Rate(), c.up);
    EXPECT_EQ(limits.DownloadBucket().Rate(), c.down);
    // Read back from disk after each case, so a refused call must leave the file as it was too.
    auto saved = config::Load((s.dataDir / "config.json").string());
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)->GetRates(), std::make_pair(c.up, c.down));
  }
}

TEST(Bindings, FolderRecordKeys) {
  Started s;
  fs::create_directories(s.root / "d");
  ASSERT_TRUE(s.a->AddFolder("d", (s.root / "d").string(), false));
  auto bound = app::boundMethods(*s.a);
  auto out = bound.at("GetFolders")(shell::Json::array());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : (*out)[0].items()) keys.push_back(k);
  // An exact list, so a new key in the record fails here until it is added. "problem" is missing
  // because the folder has none yet; it appears once one is set below.
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_accept_peers", "connected_peers", "error", "file_count", "id",
                                            "label", "last_scan", "path", "paused", "read_only", "share_key",
                                            "state", "sync_bytes", "sync_done", "sync_total", "sync_total_bytes",
                                            "total_size"}))
      << "sync_errors is left out while empty";
  const std::string id = (*out)[0]["id"];
  s.a->SyncEngine()->SetFolderProblem(id, "disk_full", "disk dolu");
  out = bound.at("GetFolders")(shell::Json::array());
  ASSERT_TRUE(out);
  // value() falls back to "" when the key is absent, so a missing "problem" shows up as a plain
  // mismatch.
  EXPECT_EQ((*out)[0].value("problem", ""), "disk_full");
  EXPECT_EQ((*out)[0]["state"], "error");
  EXPECT_EQ((*out)[0]["error"], "disk dolu");
  auto dev = bound.at("GetDeviceInfo")(shell::Json::array());
  ASSERT_TRUE(dev);
  EXPECT_EQ((*dev)["listen_port"], 43201);
  EXPECT_EQ((*dev)["id"], s.a->Node()->IDText());
  auto conn = bound.at("GetConnectionInfo")(shell::Json::array());
  ASSERT_TRUE(conn);
  // Only the presence of these keys is checked. They set this record apart from that of a program
  // not yet started, which holds the status alone.
  for (const char* k : {"peer_id", "listen_addrs", "connected_cnt", "dht_ready", "signaling_ok", "outdated_cnt"})
    EXPECT_TRUE(conn->contains(k)) << k;
}

// The page lists kept versions and restores one by its id; an id is only ever a
// name inside the folder's versions directory.
TEST(Bindings, FileVersionsAreListedAndRestored) {
  Started s;
  const fs::path dir = s.root / "d";
  testutil::WriteFile(dir / "docs" / "a.txt", "kept bytes");
  // This file exists and has a well-formed version name, so refusing it below must rest on where
  // it lies, not on its name or absence.
  testutil::WriteFile(s.root / "outside~20240131-154502.txt", "not in the folder");
  auto folder = s.a->AddFolder("d", dir.string(), false);
  ASSERT_TRUE(folder) << folder.error().Text();
  // The time becomes the stamp in the id: docs/a.txt kept at 1706715902 is
  // docs/a~20240131-154502.txt, with the stamp placed before the extension.
  auto kept = sync::KeepVersion(dir.string(), "docs/a.txt", 1706715902);  // 2024-01-31 15:45:02 UTC
  ASSERT_TRUE(kept) << kept.error().Text();
  // Tells whether the folder's file list has docs/a.txt. A failed listing counts as not active,
  // and the check on files guards the dereference.
  auto active = [&] {
    auto files = s.a->GetFolderFiles(*folder);
    EXPECT_TRUE(files);
    return files && std::any_of(files->begin(), files->end(),
                                [](const app::FileDetail& f) { return f.Path == "docs/a.txt"; });
  };
  // Keeping the version took the file from its place, and the rescan must notice that. If it were
  // still listed, the wait at the end would prove nothing.
  s.a->SyncEngine()->RescanFolder(*folder);
  ASSERT_FALSE(active());
  auto bound = app::boundMethods(*s.a);
  auto call = [&](const char* method, shell::Json args) { return bound.at(method)(args); };

  auto list = call("GetFileVersions", shell::Json::array({*folder}));
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  // Points into list, which must therefore stay alive and unchanged until the restore near the
  // end.
  const auto& v = (*list)[0];
  EXPECT_EQ(v["id"], "docs/a~20240131-154502.txt");
  EXPECT_EQ(v["path"], "docs/a.txt");
  EXPECT_EQ(v["size"], 10);
  EXPECT_EQ(v["kept_at"], 1706715902);
  EXPECT_GT(v["mod_time"].get<int64_t>(), 0);

  struct Case {
    const char* name;
    shell::Json args;
    std::string want;  // the error text, or the start of it with "*" at the end
  };
  // The last id is one second off a real version: its form is valid, so it passes the name check
  // and fails only in the restore itself. That text ends in a detail from below, so just its start
  // is compared.
  const Case cases[] = {
      {"unknown folder, listing", shell::Json::array({"not-configured"}), "klasor bulunamadi"},
      {"unknown folder", shell::Json::array({"not-configured", v["id"]}), "klasor bulunamadi"},
      {"a way out", shell::Json::array({*folder, "../../outside~20240131-154502.txt"}), "gecersiz surum"},
      {"absolute", shell::Json::array({*folder, (s.root / "outside~20240131-154502.txt").string()}),
       "gecersiz surum"},
      {"not a version name", shell::Json::array({*folder, "docs/a.txt"}), "gecersiz surum"},
      {"no such version", shell::Json::array({*folder, "docs/a~20240131-154503.txt"}), "surum geri yuklenemedi: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One argument means the listing call, two mean a restore.
    auto out = call(c.args.size() == 1 ? "GetFileVersions" : "RestoreFileVersion", c.args);
    ASSERT_FALSE(out);
    if (c.want.ends_with("*"))
      EXPECT_TRUE(out.error().Text().starts_with(c.want.substr(0, c.want.size() - 1))) << out.error().Text();
    else
      EXPECT_EQ(out.error().Text(), c.want);
  }
  // Restoring drops the stamp from the name, so outside.txt is what a restore of the outside file
  // would have written, either in the folder or beside it.
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
  EXPECT_FALSE(fs::exists(s.root / "outside.txt"));

  auto restored = call("RestoreFileVersion", shell::Json::array({*folder, v["id"]}));
  ASSERT_TRUE(restored) << restored.error().Text();
  // A bound method without a result answers null.
  EXPECT_TRUE(restored->is_null());
  EXPECT_EQ(testutil::ReadFile(dir / "docs" / "a.txt"), "kept bytes");
  // a file written this moment settles before the scanner records it
  EXPECT_TRUE(testutil::WaitFor([&] { return active(); }, std::chrono::seconds(30)))
      << "the restored file is scanned as a change made here";
}

// An error of the node or the engine is the binding's answer, whatever kind it
// carries: the shell must not take it for a malformed call.
// A name an earlier version stored whole reaches the page cut to fit.
TEST(Bindings, StoredPeerNamesReachThePageCut) {
  Started s;
  store::PeerInfo p;
  p.ID = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  // One mebibyte of text, put straight into the store so that the cut to 64 characters has to
  // happen when peers are read for the page.
  p.Name = std::string(1 << 20, 'n');
  ASSERT_TRUE(s.a->SyncEngine()->GetPeerStore()->UpsertPeer(p));
  auto peers = s.a->GetPeers();
  ASSERT_TRUE(peers) << peers.error().Text();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peers->at(0).Name, std::string(64, 'n'));
}

TEST(Bindings, ErrorsOfStartedObjectsReachThePageUnchanged) {
  Started s;
  auto bound = app::boundMethods(*s.a);
  // The argument is a string, as the method requires, so it passes the argument check and the
  // failure comes from the call itself.
  auto out = bound.at("ConnectToPeer")(*base::json::Parse(R"(["not an address"])"));
  ASSERT_FALSE(out);
  EXPECT_FALSE(shell::IsBadArguments(out.error()));
  // Compared with the direct call instead of a fixed text, so the binding must pass the message on
  // without adding to it.
  EXPECT_EQ(out.error().Text(), errorOf(s.a->ConnectToPeer("not an address")));
}

TEST(Bindings, FormatBytes) {
  // Values under 1024, negatives included, print as plain bytes. The unit is chosen before
  // rounding: 1048575 / 1024 is 1023.999, shown as 1024.0 KB and not 1.0 MB. The largest int64_t
  // is just under 2^63, which rounds to 8.0 EB, so no larger unit is needed.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},  {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {-5, "-5 B"},      {int64_t(1) << 60, "1.0 EB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(app::FormatBytes(n), want) << n;
}

TEST(Bindings, LanguageFromTheEnvironment) {
  struct Case {
    const char* name;
    std::string configured;
    std::map<std::string, std::string> env;
    const char* want;
  };
  // One Turkish value among the variables is enough, even behind an English LANG, and letter case
  // does not count. Anything else gives "en". A configured language skips the environment and is
  // returned as it is.
  const Case cases[] = {
      {"LANG Turkish", "", {{"LANG", "tr_TR.UTF-8"}}, "tr"},
      {"LANGUAGE Turkish after an English LANG", "", {{"LANG", "en_US"}, {"LANGUAGE", "tr"}}, "tr"},
      {"upper case", "", {{"LC_ALL", "TR"}}, "tr"},
      {"one letter is too short", "", {{"LANG", "t"}}, "en"},
      {"nothing set", "", {}, "en"},
      {"configured wins, whatever it is", "de", {{"LANG", "tr_TR"}}, "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the overrides until LanguageFor has run; a ScopedEnv local to the inner loop would end
    // too soon.
    std::vector<std::unique_ptr<testutil::ScopedEnv>> envs;
    for (const char* v : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
      auto it = c.env.find(v);
      // Variables the case does not mention are overridden as well and then unset, so the language
      // of the machine running the test cannot sway the result.
      envs.push_back(std::make_unique<testutil::ScopedEnv>(v, it == c.env.end() ? "" : it->second));
      if (it == c.env.end()) base::UnsetEnv(v);
    }
    EXPECT_EQ(app::LanguageFor(c.configured), c.want);
  }
}

TEST(Bindings, UpdateBaseFromTheSignalingURL) {
  // ws becomes http and wss becomes https, with the port kept. A final /ws is dropped, while
  // another path such as /signal stays. An empty URL gives the built-in base.
  const std::pair<const char*, const char*> cases[] = {
      {"ws://10.0.0.5:8080/ws", "http://10.0.0.5:8080"},
      {"wss://sig.example.org/ws", "https://sig.example.org"},
      {"wss://sig.example.org/signal", "https://sig.example.org/signal"},
      {"", "https://signal.velkaris.net"},
  };
  for (auto [url, want] : cases) EXPECT_EQ(app::UpdateBaseFor(url), want) << url;
}

TEST(Bindings, ShortPeerID) {
  // IDs longer than 12 characters are cut to the first 12 plus three dots; one of exactly 12 stays
  // whole.
  EXPECT_EQ(app::shortID("12D3KooWAbcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR"), "12D3KooWAbcd...");
  EXPECT_EQ(app::shortID("123456789012"), "123456789012");
  EXPECT_EQ(app::shortID(""), "");
}

// The stored index of a folder that is no longer configured goes at start, but
// not when the configuration could not be read: the unreadable file may still
// name it.
TEST(Startup, CleanStoreKeepsEverythingAfterAFailedConfigLoad) {
  struct Case {
    const char* name;
    const char* config;
    bool kept;
  };
  // Neither file names the folder "gone". The second breaks off inside its array, so it cannot be
  // parsed and the rows must stay.
  const Case cases[] = {
      {"configuration loaded", R"({"listen_port": 43201, "sync_folders": []})", false},
      {"configuration unreadable", R"({"listen_port": 43201, "sync_folders": [)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    testutil::ScopedEnv env{"HOME", (root / "home").string()};
    const fs::path dataDir = root / "home" / ".velkaris";
    {
      auto db = store::Open(dataDir.string());
      ASSERT_TRUE(db);
      auto meta = store::NewMetadataStore(**db);
      store::FileMetadata f;
      f.FolderID = "gone";
      f.Path = "a.txt";
      f.Name = "a.txt";
      ASSERT_TRUE(meta->PutLocal(f, {}, std::nullopt, "dev"));
      // The store is closed before the program starts, because startup opens the same data
      // directory.
      ASSERT_TRUE((*db)->Close());
    }
    testutil::WriteFile(dataDir / "config.json", c.config);
    // Capturing must begin before startup, since the removal is logged while it runs.
    testutil::LogCapture log;
    auto a = app::NewApp();
    a->startup();
    base::SetLogFd(-1);
    // Read as soon as startup returns, without waiting, so the cleaning has to be finished by
    // then.
    auto rows = a->SyncEngine()->GetMetaStore()->ListFiles("gone");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.kept ? 1u : 0u);
    EXPECT_EQ(log.Contains("removed the index of 1 folder(s) that are no longer synced"), !c.kept);
    // Shut down within the iteration, since the next case uses the same port and its own home.
    a->shutdown();
  }
}

TEST(Startup, IdentityIsKeptAcrossStarts) {
  testutil::TempDir root;
  testutil::ScopedEnv env{"HOME", (root / "home").string()};
  const fs::path dataDir = root / "home" / ".velkaris";
  testutil::WriteFile(dataDir / "config.json", R"({"listen_port": 43201})");
  std::string first;
  {
    // The first program ends with this block, so the second start has to take its identity from
    // the disk.
    testutil::LogCapture log;
    auto a = app::NewApp();
    a->startup();
    base::SetLogFd(-1);
    first = a->Node()->IDText();
    EXPECT_TRUE(log.Contains("Velkaris started. Device ID: " + first));
    a->shutdown();
  }
  // The mask keeps the nine read, write and execute bits, which must come to 0600: readable and
  // writable by the owner and nobody else.
  EXPECT_EQ(fs::status(dataDir / "private_key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The bytes are read between the two runs. Comparing them afterwards catches a rewrite that the
  // ID alone would not show.
  const std::string key = testutil::ReadFile(dataDir / "private_key");
  auto b = app::NewApp();
  b->startup();
  base::SetLogFd(-1);
  EXPECT_EQ(b->Node()->IDText(), first);
  EXPECT_EQ(testutil::ReadFile(dataDir / "private_key"), key) << "never rewritten";
  b->shutdown();
}

// A key file that exists but cannot be read is left for the user to repair: the
// device runs with a new identity for now and replaces nothing.
TEST(Startup, UnreadableKeyFileIsNotReplaced) {
  testutil::TempDir root;
  testutil::ScopedEnv env{"HOME", (root / "home").string()};
  const fs::path dataDir = root / "home" / ".velkaris";
  testutil::WriteFile(dataDir / "config.json", R"({"listen_port": 43201})");
  // Writing a file beneath it makes private_key a directory, which exists but cannot be read as a
  // key. Unlike removed permissions, this also holds when the tests run as root.
  testutil::WriteFile(dataDir / "private_key" / "inside", "x");
  auto a = app::NewApp();
  a->startup();
  base::SetLogFd(-1);
  EXPECT_FALSE(a->Node()->IDText().empty());
  // The inner file still being there shows that the directory was neither removed nor replaced by
  // a new key file.
  EXPECT_EQ(testutil::ReadFile(dataDir / "private_key" / "inside"), "x");
  a->shutdown();
}
