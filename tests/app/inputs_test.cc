// What the bindings accept as names: share keys, peer IDs, labels, device
// names and folder IDs.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/bindings.h"
#include "app/inputs.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "shell/shell.h"
#include "testutil/scoped_env.h"
#include "testutil/testutil.h"

using namespace velkaris;
namespace fs = std::filesystem;

namespace {

// A peer ID that is accepted unchanged, so it serves as both input and expected output.
const std::string kPeer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
// 32 lower-case hexadecimal digits, the form in which share keys are stored. The spellings below
// that are accepted must all come out as this.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// n counts copies and not bytes: "ş" takes two bytes in UTF-8, so 128 copies make 256 bytes.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Folds a result into one string, so that successes and errors fit the same table column. The void
// case needs if constexpr, because such a result has no value to return as a string.
template <class T>
std::string textOf(const base::Result<T>& r) {
  if (!r) return "error: " + r.error().Text();
  if constexpr (std::is_void_v<T>) return "ok";
  else return *r;
}

}  // namespace

TEST(Inputs, ShareKeys) {
  // Blanks are trimmed at the ends but not inside: the row with an inner space is 16 + 1 + 15 = 32
  // characters, so it has the right length and fails on the character. The megabyte of "a" is the
  // reverse, valid digits but far too many.
  const std::pair<std::string, std::string> cases[] = {
      {kKey, kKey},
      {" \t" + kKey + "\r\n", kKey},
      {"0123456789ABCDEF0123456789AbCdEf", kKey},
      {"", "error: paylasim anahtari bos olamaz"},
      {"   ", "error: paylasim anahtari bos olamaz"},
      {kKey.substr(1), "error: paylasim anahtari gecersiz: 32 onaltilik karakter olmali"},
      {kKey + "0", "error: paylasim anahtari gecersiz: 32 onaltilik karakter olmali"},
      {"0123456789abcdef0123456789abcdeg", "error: paylasim anahtari gecersiz: 32 onaltilik karakter olmali"},
      {"0123456789abcdef 0123456789abcde", "error: paylasim anahtari gecersiz: 32 onaltilik karakter olmali"},
      {repeat("a", 1 << 20), "error: paylasim anahtari gecersiz: 32 onaltilik karakter olmali"},
  };
  // The input is cut to 40 characters and quoted, so a failure on the megabyte row stays readable.
  for (const auto& [in, want] : cases) EXPECT_EQ(textOf(app::NormalizeShareKey(in)), want) << base::Quote(in.substr(0, 40));
}

TEST(Inputs, PeerIDsAndNames) {
  struct Case {
    const char* name;
    // A function in each row lets one table cover checks that return a value and checks that
    // return none.
    std::function<std::string()> run;
    std::string want;
  };
  // Limits count code points: 128 times "ş" is 256 bytes and still passes. Unlike a share key, a
  // peer ID is not trimmed, so a trailing blank makes it invalid. An empty label or device name is
  // allowed.
  const Case cases[] = {
      {"base58 peer ID", [] { return textOf(app::NormalizePeerID(kPeer)); }, kPeer},
      {"empty peer ID", [] { return textOf(app::NormalizePeerID("")); }, "error: cihaz kimligi gecersiz"},
      {"not base58", [] { return textOf(app::NormalizePeerID("p")); }, "error: cihaz kimligi gecersiz"},
      {"peer ID with a blank", [] { return textOf(app::NormalizePeerID(kPeer + " ")); },
       "error: cihaz kimligi gecersiz"},
      {"a megabyte", [] { return textOf(app::NormalizePeerID(repeat("1", 1 << 20))); },
       "error: cihaz kimligi gecersiz"},
      {"label of 128 code points", [] { return textOf(app::CheckLabel(repeat("ş", 128))); }, "ok"},
      {"label of 129", [] { return textOf(app::CheckLabel(repeat("ş", 129))); },
       "error: etiket cok uzun (en fazla 128 karakter)"},
      {"label with a newline", [] { return textOf(app::CheckLabel("a\nb")); },
       "error: etiket gecersiz karakter iceriyor"},
      {"empty label", [] { return textOf(app::CheckLabel("")); }, "ok"},
      {"device name of 64", [] { return textOf(app::CheckDeviceName(repeat("ğ", 64))); }, "ok"},
      {"device name of 65", [] { return textOf(app::CheckDeviceName(repeat("a", 65))); },
       "error: cihaz adi cok uzun (en fazla 64 karakter)"},
      {"device name with a control", [] { return textOf(app::CheckDeviceName("a\x1b[31m")); },
       "error: cihaz adi gecersiz karakter iceriyor"},
      {"empty device name", [] { return textOf(app::CheckDeviceName("")); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

// Every binding that names a folder or a peer, on a started program holding
// one folder: a name that is not one is refused and nothing is stored.
TEST(Inputs, BindingsRefuseWhatNamesNothing) {
  testutil::TempDir root;
  // HOME has to point into the temporary directory before the app is created, so that the test
  // works on its own configuration and not on the user's.
  testutil::ScopedEnv env{"HOME", (root / "home").string()};
  const fs::path dataDir = root / "home" / ".velkaris";
  testutil::WriteFile(dataDir / "config.json", R"({"listen_port": 43201})");
  auto a = app::NewApp();
  a->startup();
  base::SetLogFd(-1);
  fs::create_directories(root / "f");
  auto id = a->AddFolder("f", (root / "f").string(), false);
  ASSERT_TRUE(id) << id.error().Text();
  const std::string configPath = (dataDir / "config.json").string();
  // Taken after AddFolder, so it already contains the one folder. The later comparison is byte for
  // byte and would show even a rewrite with other content.
  const std::string before = testutil::ReadFile(configPath);
  auto bound = app::boundMethods(*a);

  struct Case {
    const char* method;
    shell::Json args;
    std::string want;  // "ok" or the error text
  };
  // Has the form of a folder ID but belongs to no folder, so these rows fail on the lookup.
  const std::string unknown = "ffffffffffffffffffffffffffffffff";
  // Rows with a bad peer ID use the real folder, and rows with an unknown folder use a valid peer,
  // so just one thing is wrong in each. The last two rows show that the real ID does get through.
  const Case cases[] = {
      {"RemoveFolder", {unknown}, "klasor bulunamadi"},
      {"GetFolderFiles", {unknown}, "klasor bulunamadi"},
      {"GetFolderPeers", {unknown}, "klasor bulunamadi"},
      {"GetPendingPeers", {unknown}, "klasor bulunamadi"},
      {"SetAutoAcceptPeers", {unknown, false}, "klasor bulunamadi"},
      {"ApprovePeer", {unknown, kPeer}, "klasor bulunamadi"},
      {"RejectPeer", {unknown, kPeer}, "klasor bulunamadi"},
      {"ApprovePeer", {*id, "p"}, "cihaz kimligi gecersiz"},
      {"ApprovePeer", {*id, repeat("x", 1 << 20)}, "cihaz kimligi gecersiz"},
      {"RejectPeer", {*id, ""}, "cihaz kimligi gecersiz"},
      {"SetDeviceName", {repeat("a", 65)}, "cihaz adi cok uzun (en fazla 64 karakter)"},
      {"AddFolder", {repeat("e", 129), (root / "f2").string(), false}, "etiket cok uzun (en fazla 128 karakter)"},
      {"JoinFolder", {"not a key", "x", (root / "j").string(), false},
       "paylasim anahtari gecersiz: 32 onaltilik karakter olmali"},
      {"JoinFolder", {kKey, repeat("e", 129), (root / "j").string(), false},
       "etiket cok uzun (en fazla 128 karakter)"},
      {"GetFolderFiles", {*id}, "ok"},
      {"GetPendingPeers", {*id}, "ok"},
  };
  for (const auto& c : cases) {
    // The arguments are cut to 80 characters because one row carries a megabyte.
    SCOPED_TRACE(std::string(c.method) + " " + base::json::Dump(c.args).substr(0, 80));
    auto out = bound.at(c.method)(c.args);
    EXPECT_EQ(out ? "ok" : out.error().Text(), c.want);
    if (!out) {
      // The arguments had the right number and types, so the refusal must come from the method and
      // not be reported as a malformed call.
      EXPECT_FALSE(shell::IsBadArguments(out.error()));
    }
  }
  EXPECT_EQ(testutil::ReadFile(configPath), before) << "nothing refused reached the configuration";
  // The refused joins named this directory, so the key and the label have to be checked before
  // anything is created on disk.
  EXPECT_FALSE(fs::exists(root / "j"));

  // What is accepted is stored in its one form.
  ASSERT_TRUE(bound.at("ApprovePeer")(shell::Json{*id, kPeer}));
  // Read back from the configuration, because the binding's success alone would not show what was
  // stored.
  auto f = a->Configuration()->GetFolder(*id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ApprovedPeers, std::vector<std::string>{kPeer});
  ASSERT_TRUE(bound.at("JoinFolder")(shell::Json{" " + std::string("0123456789ABCDEF0123456789ABCDEF") + " ", "j",
                                                 (root / "j").string(), false}));
  // The key was given in upper case with blanks around it, yet the folder is found under the
  // lower-case form, which is also its ID.
  EXPECT_TRUE(a->Configuration()->GetFolder(kKey));
  // Stops the program while its directory still exists; root is removed when the test returns.
  a->shutdown();
}
