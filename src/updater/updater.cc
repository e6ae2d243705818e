// The update check and the download, verification and staging of a release.
#include "updater/updater.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/fspath.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updater/archive.h"
#include "updater/executable.h"
#include "updater/http.h"
#include "updater/semver.h"
#include "updater/signature.h"

namespace velkaris::updater {

namespace {

namespace json = base::json;

// Fixed names will do, since both files live in a WorkDir that is made anew for each update.
constexpr char kDownloadName[] = "velkaris-update-download";
constexpr char kBinaryName[] = "velkaris-update-bin";
// How much of an error reply is read for a failed download and quoted in the message.
constexpr size_t kErrorBodyLimit = 512;
// An Ed25519 signature has 64 bytes, so this is ample; it bounds what a wrong asset could pull
// into memory.
constexpr size_t kSignatureLimit = 4096;

struct serverAsset {
  std::string Name;
  std::string DownloadURL;
  int64_t Size = 0;
};

// The server's reply as decoded. The defaults stand for "nothing offered", which is also what a
// JSON null yields.
struct serverResponse {
  bool Available = false;
  std::string LatestVersion;
  std::string ReleaseNotes;
  std::vector<serverAsset> Assets;
  std::string Error;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Stricter about types than about presence: a null document, or an absent or null asset list,
// gives an empty result, while a wrong type is an error that fails the whole check.
base::Result<serverResponse> decodeResponse(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  serverResponse r;
  if (doc->is_null()) return r;
  if (!doc->is_object())
    return base::Fail(base::Sprintf("cannot unmarshal %s into the response", doc->type_name()));
  for (auto s : {json::Read(*doc, "available", r.Available),
                 json::Read(*doc, "latest_version", r.LatestVersion),
                 json::Read(*doc, "release_notes", r.ReleaseNotes),
                 json::Read(*doc, "error", r.Error)})
    if (!s) return base::Fail(s.error());
  const json::Json* assets = json::Field(*doc, "assets");
  if (!assets || assets->is_null()) return r;
  if (!assets->is_array())
    return base::Fail(base::Sprintf("cannot unmarshal %s into field assets", assets->type_name()));
  for (const auto& item : *assets) {
    serverAsset a;
    // A null element becomes an asset with an empty name, which neither findAsset nor
    // findSignature can match.
    if (!item.is_null()) {
      if (!item.is_object())
        return base::Fail(base::Sprintf("cannot unmarshal %s into an asset", item.type_name()));
      for (auto s : {json::Read(item, "name", a.Name), json::Read(item, "download_url", a.DownloadURL),
                     json::Read(item, "size", a.Size)})
        if (!s) return base::Fail(s.error());
    }
    r.Assets.push_back(std::move(a));
  }
  return r;
}

// The release for this platform: an exact name first, in the server's order;
// failing that any ZIP that names the operating system.
const serverAsset* findAsset(const std::vector<serverAsset>& assets) {
  const std::string names[] = {
      base::Sprintf("velkaris_%s_%s.zip", kOS, kArch), base::Sprintf("velkaris_%s_%s", kOS, kArch),
      base::Sprintf("tulvamesh_%s_%s.zip", kOS, kArch), base::Sprintf("tulvamesh_%s_%s", kOS, kArch)};
  // The outer loop runs over the assets, so among exact names the server's order decides and not
  // the order of `names`: a bare binary listed before the ZIP is taken.
  for (const auto& a : assets) {
    const std::string name = lower(a.Name);
    for (const auto& want : names)
      if (name == want) return &a;
  }
  // This pass ignores the architecture: "App-Linux.zip" matches on every Linux build.
  // CheckExecutable later refuses a program for another machine.
  for (const auto& a : assets) {
    const std::string name = lower(a.Name);
    if (name.find(kOS) != std::string::npos && name.ends_with(".zip")) return &a;
  }
  return nullptr;
}

// The signature of "App.zip" is "App.zip.sig". That exact spelling wins over one that differs only
// in case, such as "app.zip.SIG". Null makes the update fail; it is never skipped.
const serverAsset* findSignature(const std::vector<serverAsset>& assets, const serverAsset& of) {
  const std::string want = lower(of.Name) + ".sig";
  for (const auto& a : assets)
    if (a.Name == of.Name + ".sig") return &a;
  for (const auto& a : assets)
    if (lower(a.Name) == want) return &a;
  return nullptr;
}

// A path under the server base stays under it, as the server meant; any other
// relative reference is resolved against the request, so that "files/x.zip"
// doesn't turn into a host name ending in "files".
base::Result<std::string> absoluteURL(const std::string& base, const std::string& requestURL,
                                      const std::string& url) {
  if (url.starts_with("http")) return url;
  if (url.starts_with("/")) return base + url;
  return ResolveReference(requestURL, url);
}

// What check() learned. Asset is an index because a pointer into Server.Assets would dangle once
// the struct is copied and the source is gone.
struct checkResult {
  UpdateInfo Info;
  serverResponse Server;
  std::string RequestURL;
  std::optional<size_t> Asset;  // index into Server.Assets; none fits: empty
};

// Shared by CheckForUpdate, which hands out only Info, and doUpdate, which needs the assets and
// the request URL as well. It changes no Updater state.
base::Result<checkResult> check(const base::Context& ctx, const std::string& currentVersion,
                                const std::string& base, std::chrono::milliseconds timeout) {
  checkResult out;
  out.RequestURL = base + "/api/update/check?v=" + currentVersion;
  auto resp = Get(ctx, out.RequestURL, timeout);
  if (!resp) return base::Fail(resp.error().Wrap("update check failed"));
  if (resp->Status != 200) return base::Fail(base::Sprintf("update server returned %ld", resp->Status));
  auto server = decodeResponse(resp->Body);
  if (!server) return base::Fail(server.error().Wrap("parse response"));
  // The server can report a failure in the body of a 200 reply, so the status alone doesn't settle
  // it.
  if (!server->Error.empty()) return base::Fail("server error: " + server->Error);
  out.Server = std::move(*server);

  UpdateInfo& info = out.Info;
  info.CurrentVersion = currentVersion;
  info.LatestVersion = out.Server.LatestVersion;
  // ParseSemVer accepts no prefix, so "v1.4.0" has to become "1.4.0" first. The shortened form is
  // also the one shown and returned.
  if (info.LatestVersion.starts_with("v")) info.LatestVersion.erase(0, 1);
  info.ReleaseNotes = out.Server.ReleaseNotes;
  auto latest = ParseSemVer(info.LatestVersion);
  auto current = ParseSemVer(currentVersion);
  // A version that isn't strict SemVer, such as a current version of "dev", means no update is
  // offered, not an error.
  if (!latest || !current) return out;
  // The comparison decides, whatever the server's own flag says. It is strict, so an equal or
  // older release is never installed: 1.4.0 replaces 1.4.0-rc.1, but 1.4.0+b2 does not replace
  // 1.4.0.
  if (ComparePrecedence(*latest, *current) > 0) {
    info.Available = true;
    // Available stays true without a matching asset, so the release is still reported; doUpdate
    // then fails with "no matching asset".
    if (const serverAsset* a = findAsset(out.Server.Assets)) {
      out.Asset = static_cast<size_t>(a - out.Server.Assets.data());
      info.DownloadURL = a->DownloadURL;
    }
  }
  return out;
}

// Six random letters and digits, for names nobody else picks.
std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  // The -1 leaves out the string's terminating NUL, so 36 characters remain and six of them give
  // about 2.2 billion names.
  for (int i = 0; i < 6; ++i) out += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return out;
}

// Removes the private working directory on every way out.
class WorkDir {
 public:
  // Uniqueness rests on Mkdir failing for an existing name, not on the random suffix: a taken name
  // is tried again with a new suffix, up to 100 times, and other errors end the search at once.
  // Mode 0700 keeps other users of a shared temporary directory out.
  static base::Result<WorkDir> Make(const std::string& parent) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string dir = parent + "/velkaris-update-" + randomSuffix();
      auto made = platform::Mkdir(dir, 0700);
      if (made) return WorkDir(dir);
      if (!made.error().Is(base::Kind::Exists)) return base::Fail(made.error());
    }
    return base::Fail("no free name for the update's directory in " + parent);
  }
  // The source is cleared explicitly because a moved-from string may keep its text, and its
  // destructor would then delete the directory still in use.
  WorkDir(WorkDir&& o) noexcept : dir(std::move(o.dir)) { o.dir.clear(); }
  ~WorkDir() {
    if (dir.empty()) return;
    std::error_code ec;
    // The error code overload is used so that nothing is thrown from the destructor; a directory
    // that can't be removed is left behind.
    std::filesystem::remove_all(base::PathFromUtf8(dir), ec);
  }
  std::string File(const char* name) const { return dir + "/" + name; }

 private:
  explicit WorkDir(std::string d) : dir(std::move(d)) {}
  std::string dir;
};

// The configured directory comes first, then a TMPDIR that is set and not empty, then /tmp.
std::string tempDir(const Options& o) {
  if (!o.TempDir.empty()) return o.TempDir;
  const char* env = ::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

// Leaves `destination` to the caller after a failure, when it may be missing or partly written.
base::Status downloadFile(const base::Context& ctx, const std::string& url,
                          const std::string& destination, std::chrono::milliseconds timeout) {
  auto got = GetToFile(ctx, url, destination, timeout, kErrorBodyLimit);
  if (!got) return base::Fail(got.error());
  if (got->Status != 200)
    return base::Fail(base::Sprintf("download returned %ld: %s", got->Status, got->Head.c_str()));
  base::Logf("downloaded %lld bytes to %s", static_cast<long long>(got->Size), destination.c_str());
  if (lower(url).find(".zip") != std::string::npos) {
    auto bytes = platform::ReadFile(destination);
    if (!bytes) return base::Fail(bytes.error());
    // An early test for the sake of the message: an HTML page sent with status 200 is reported
    // here with its first bytes, quoted, instead of later as a bad signature.
    if (bytes->size() < 100 || !bytes->starts_with("PK")) {
      std::string head = bytes->substr(0, 200);
      return base::Fail(base::Sprintf("downloaded file is not a valid zip (size=%zu, starts with: %s)",
                                      bytes->size(), base::Quote(head).c_str()));
    }
  }
  return base::Ok();
}

base::Error signatureFailure(const base::Error& why) {
  return why.Wrap("update failed signature verification");
}

// These three mean that this user can't change the directory, or that it is mounted read-only;
// trying again won't help, so they get the message about the package manager.
bool refusedByFileSystem(int err) { return err == EACCES || err == EPERM || err == EROFS; }

base::Error notWritable(const std::string& dir) {
  return base::Error::New(base::Sprintf(
      "updates of this installation come from the package manager: %s is not writable by this user",
      dir.c_str()), base::Kind::Permission);
}

// Copies `bytes` next to `exe` under a hidden name, executable, flushed, and put
// in place by rename, so a crash never leaves a partial file that looks staged.
base::Result<std::string> stage(const std::string& exe, const std::string& bytes) {
  namespace fs = std::filesystem;
  const fs::path exePath = base::PathFromUtf8(exe);
  const std::string dir = base::Utf8FromPath(exePath.parent_path());
  // For "/opt/app/velkaris" this is "/opt/app/.velkaris.update". Sharing the program's directory
  // keeps both renames, the one below and the one in RestartApp, within one file system.
  const std::string staged =
      base::Utf8FromPath(exePath.parent_path() / ("." + base::Utf8FromPath(exePath.filename()) + ".update"));
  std::error_code ec;
  fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                   fs::perms::others_exec;
  // Takes over the installed program's permissions, so a 0750 program stays 0750. The mask drops
  // set-user-ID and similar bits, so 04750 becomes 0750 too. If the status can't be read, the 0755
  // above is used.
  if (auto st = fs::status(exePath, ec); !ec)
    mode = (st.permissions() & fs::perms::all) | fs::perms::owner_read | fs::perms::owner_exec;

  std::string tmp;
  std::unique_ptr<platform::File> out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    tmp = staged + "-" + randomSuffix();
    // Created as 0600 and given its final mode only after the bytes are written, so a half-written
    // file can't be run.
    auto created = platform::CreateNewFile(tmp, 0600);
    if (created) {
      out = std::move(*created);
    } else if (!created.error().Is(base::Kind::Exists)) {
      // doUpdate has already tested the directory, but creating the file is the real proof and can
      // still be refused.
      if (refusedByFileSystem(created.error().Errno())) return base::Fail(notWritable(dir));
      return base::Fail(created.error());
    }
  }
  if (!out) return base::Fail("no free name for the staged update in " + dir);
  // Only for failures while `tmp` exists and belongs to this call: it closes the file, removes it
  // and names the failed step.
  auto fail = [&](const base::Error& e, const char* step) {
    out.reset();
    (void)platform::RemoveFile(tmp);
    return base::Fail(e.Wrap(std::string(step) + " " + tmp));
  };
  if (auto s = out->WriteAt(0, bytes.data(), bytes.size()); !s) return fail(s.error(), "write");
  fs::permissions(base::PathFromUtf8(tmp), mode, ec);
  if (ec) return fail(base::Error::FromSystem(ec, ""), "chmod");
  // The data must reach the disk before the rename; otherwise a crash could leave the staged name
  // on a file whose contents were never written.
  if (auto s = out->Sync(); !s) return fail(s.error(), "sync");
  if (auto s = out->Close(); !s) return fail(s.error(), "close");
  out.reset();
  if (auto s = platform::SystemFileIO().Rename(tmp, staged, true); !s) {
    (void)platform::RemoveFile(tmp);
    return base::Fail(s.error().Wrap("rename " + tmp));
  }
  // Flushes the directory entry as well, so that the rename itself survives a crash.
  platform::SyncDir(dir);
  return staged;
}

}  // namespace

bool Enabled() { return true; }

// Takes no lock and leaves `pending` alone, so it can run while another thread is inside
// ApplyUpdate.
base::Result<UpdateInfo> Updater::CheckForUpdate(const base::Context& ctx,
                                                 const std::string& currentVersion,
                                                 const std::string& base) {
  auto checked = check(ctx, currentVersion, base, options.CheckTimeout);
  if (!checked) return base::Fail(checked.error());
  return checked->Info;
}

base::Result<std::string> Updater::ApplyUpdate(const base::Context& ctx,
                                               const std::string& currentVersion,
                                               const std::string& base) {
  // Held for the whole update, downloads included, so two callers can't stage at the same time.
  // `mu` is separate and held only briefly, so PendingUpdate doesn't wait for a download.
  std::lock_guard lock(runMu);
  return doUpdate(ctx, currentVersion, base);
}

base::Result<std::string> Updater::doUpdate(const base::Context& ctx,
                                            const std::string& currentVersion,
                                            const std::string& base) {
  // The check runs again here rather than trusting what the page was shown: the
  // asset list and its signatures come straight from the server.
  auto checked = check(ctx, currentVersion, base, options.CheckTimeout);
  if (!checked) return base::Fail(checked.error());
  // Returning the current version tells the caller that nothing was newer. An update staged
  // earlier stays pending.
  if (!checked->Info.Available) return currentVersion;
  const std::string& latestText = checked->Info.LatestVersion;
  const std::string& requestURL = checked->RequestURL;
  const serverAsset* asset = checked->Asset ? &checked->Server.Assets[*checked->Asset] : nullptr;

  auto exe = executable();
  if (!exe) return base::Fail(exe.error());
  const std::string installDir = std::filesystem::path(*exe).parent_path().string();
  // Tested before the download and before dropPending, so an installation the user can't change
  // fails early and loses nothing.
  if (!platform::DirWritable(installDir)) return base::Fail(notWritable(installDir));

  if (!asset) return base::Fail(base::Sprintf("no matching asset for %s/%s", kOS, kArch));
  auto url = absoluteURL(base, requestURL, asset->DownloadURL);
  if (!url) return base::Fail(url.error().Wrap("download"));
  base::Logf("downloading update v%s from %s", latestText.c_str(), url->c_str());

  // From here on a failure leaves nothing pending, not even an older download.
  dropPending();
  // Lives until this function returns, and its destructor then clears away whatever the steps
  // below left in it.
  auto work = WorkDir::Make(tempDir(options));
  if (!work) return base::Fail(work.error().Wrap("download"));
  const std::string download = work->File(kDownloadName);
  if (auto s = downloadFile(ctx, *url, download, options.DownloadTimeout); !s) {
    (void)platform::RemoveFile(download);
    return base::Fail(s.error().Wrap("download"));
  }
  auto bytes = platform::ReadFile(download);
  (void)platform::RemoveFile(download);
  if (!bytes) return base::Fail(bytes.error().Wrap("download"));

  // The signature covers the exact bytes that were downloaded; from here on only
  // those bytes, held in memory, are used.
  {
    // A configured key replaces the built-in one altogether; the two are never both tried.
    auto key = DecodePublicKey(options.PublicKey.empty() ? kBuiltInPublicKey : options.PublicKey);
    if (!key) return base::Fail(signatureFailure(key.error().Wrap("update_public_key")));
    const serverAsset* sigAsset = findSignature(checked->Server.Assets, *asset);
    if (!sigAsset)
      return base::Fail(signatureFailure(base::Error::New("no signature asset " + asset->Name + ".sig")));
    auto sigURL = absoluteURL(base, requestURL, sigAsset->DownloadURL);
    if (!sigURL) return base::Fail(signatureFailure(sigURL.error().Wrap("download signature")));
    // Fetched into memory only. A longer reply is cut at the limit without an error and left for
    // the signature check to judge.
    auto sig = Get(ctx, *sigURL, options.DownloadTimeout, kSignatureLimit);
    if (!sig) return base::Fail(signatureFailure(sig.error().Wrap("download signature")));
    if (sig->Status != 200)
      return base::Fail(signatureFailure(
          base::Error::New(base::Sprintf("download returned %ld: %s", sig->Status,
                                         sig->Body.substr(0, kErrorBodyLimit).c_str()))
              .Wrap("download signature")));
    // The signature belongs to the asset as published, so a ZIP is checked whole, before it is
    // unpacked.
    if (auto s = VerifySignature(*key, *bytes, sig->Body); !s)
      return base::Fail(signatureFailure(s.error()));
  }

  // `bytes` is empty or unspecified after this move; the steps below must use `candidate`.
  std::string candidate = std::move(*bytes);
  // Any other asset is taken to be the bare program and goes straight to CheckExecutable.
  if (lower(*url).ends_with(".zip")) {
    const std::string binary = work->File(kBinaryName);
    if (auto s = ExtractBinaryFromZip(candidate, binary); !s)
      return base::Fail(s.error().Wrap("extract zip"));
    auto extracted = platform::ReadFile(binary);
    if (!extracted) return base::Fail(extracted.error().Wrap("extract zip"));
    candidate = std::move(*extracted);
  }

  // A valid signature doesn't show that the program fits this machine, above all when findAsset
  // fell back to a ZIP that names only the system.
  if (auto s = CheckExecutable(candidate); !s)
    return base::Fail(s.error().Wrap(base::Sprintf("update is not a %s/%s program", kOS, kArch)));

  auto staged = stage(*exe, candidate);
  if (!staged) return base::Fail(staged.error().Wrap("stage update"));
  {
    // Set last, after stage() has flushed and renamed the file, so a path returned by
    // PendingUpdate names a complete program that passed the checks above.
    std::lock_guard l(mu);
    pending = *staged;
  }
  base::Logf("update downloaded to %s — will apply on restart", staged->c_str());
  return latestText;
}

}  // namespace velkaris::updater
