// The update check and the download, verification and staging of a release.
#include "updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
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

// Fixed names are enough for both files because each run puts them in a fresh WorkDir.
constexpr char kDownloadName[] = "velkaris-update-download";
constexpr char kBinaryName[] = "velkaris-update-bin";
constexpr size_t kErrorBodyLimit = 512;
// A signature is 64 bytes, so this leaves room for an error text. A longer body arrives cut off
// here and still fails the size check in VerifySignature.
constexpr size_t kSignatureLimit = 4096;

struct serverAsset {
  std::string Name;
  std::string DownloadURL;
  int64_t Size = 0;
};

struct serverResponse {
  bool Available = false;
  std::string LatestVersion;
  std::string ReleaseNotes;
  std::vector<serverAsset> Assets;
  std::string Error;
};

// Changes ASCII letters only and ignores the locale, so names and URLs compare the same on every
// system.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

base::Result<serverResponse> decodeResponse(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  serverResponse r;
  // A body of plain null is an empty response, not an error: its empty version doesn't parse, so
  // check reports nothing available.
  if (doc->is_null()) return r;
  if (!doc->is_object())
    return base::Fail(base::Sprintf("cannot unmarshal %s into the response", doc->type_name()));
  // All four reads run while the list is built; the loop then reports the first failure in this
  // order.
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
    // A null entry still becomes an asset, with an empty name that matches none of the wanted
    // names.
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
  // The assets form the outer loop, so the server's order outranks the order of `names`: a bare
  // binary listed before the ZIP is taken. The pointer returned leads into `assets` and holds only
  // while that vector is unchanged.
  for (const auto& a : assets) {
    const std::string name = lower(a.Name);
    for (const auto& want : names)
      if (name == want) return &a;
  }
  // This fallback doesn't look at the architecture in the name. CheckExecutable judges the program
  // itself later in doUpdate.
  for (const auto& a : assets) {
    const std::string name = lower(a.Name);
    if (name.find(kOS) != std::string::npos && name.ends_with(".zip")) return &a;
  }
  return nullptr;
}

const serverAsset* findSignature(const std::vector<serverAsset>& assets, const serverAsset& of) {
  const std::string want = lower(of.Name) + ".sig";
  // Two passes, so that an exact name later in the list beats an earlier one that differs only in
  // case.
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

struct checkResult {
  UpdateInfo Info;
  serverResponse Server;
  std::string RequestURL;
  // An index stays right when the whole result is copied; a pointer into the vector would still
  // lead to the old one.
  std::optional<size_t> Asset;  // index into Server.Assets; none fits: empty
};

// The one source of truth for both CheckForUpdate and doUpdate: it fetches, decodes, compares the
// versions and picks the asset. Transport failures, a status other than 200, an unreadable body
// and an error text in a 200 response are all errors.
base::Result<checkResult> check(const base::Context& ctx, const std::string& currentVersion,
                                const std::string& base, std::chrono::milliseconds timeout) {
  checkResult out;
  out.RequestURL = base + "/api/update/check?v=" + currentVersion;
  auto resp = Get(ctx, out.RequestURL, timeout);
  if (!resp) return base::Fail(resp.error().Wrap("update check failed"));
  if (resp->Status != 200) return base::Fail(base::Sprintf("update server returned %ld", resp->Status));
  auto server = decodeResponse(resp->Body);
  if (!server) return base::Fail(server.error().Wrap("parse response"));
  if (!server->Error.empty()) return base::Fail("server error: " + server->Error);
  out.Server = std::move(*server);

  UpdateInfo& info = out.Info;
  info.CurrentVersion = currentVersion;
  info.LatestVersion = out.Server.LatestVersion;
  // ParseSemVer refuses a "v", so one is removed here. currentVersion gets no such treatment:
  // "v1.2.3" doesn't parse and so finds no update.
  if (info.LatestVersion.starts_with("v")) info.LatestVersion.erase(0, 1);
  info.ReleaseNotes = out.Server.ReleaseNotes;
  auto latest = ParseSemVer(info.LatestVersion);
  auto current = ParseSemVer(currentVersion);
  // Not an error: the caller still gets both version texts and the notes, with Available left
  // false.
  if (!latest || !current) return out;
  // The comparison decides, not the server's own "available" field. 1.10.0 is newer than 1.9.0,
  // while 1.9.0+b2 is not newer than 1.9.0+b1.
  if (ComparePrecedence(*latest, *current) > 0) {
    info.Available = true;
    // A newer release without a fitting asset stays Available with an empty DownloadURL; doUpdate
    // then fails with "no matching asset".
    if (const serverAsset* a = findAsset(out.Server.Assets)) {
      out.Asset = static_cast<size_t>(a - out.Server.Assets.data());
      info.DownloadURL = a->DownloadURL;
    }
  }
  return out;
}

// Removes the private working directory on every way out.
class WorkDir {
 public:
  static base::Result<WorkDir> Make(const std::string& parent) {
    std::string tmpl = parent + "/velkaris-update-XXXXXX";
    // mkdtemp writes the chosen name into tmpl in place and creates the directory for this user
    // only (mode 0700).
    if (!::mkdtemp(tmpl.data())) return base::Fail(base::Error::FromErrno(errno, "mkdtemp " + tmpl));
    return WorkDir(tmpl);
  }
  // The source is cleared explicitly because a moved-from string need not be empty, and its
  // destructor would then delete the directory the new owner is using.
  WorkDir(WorkDir&& o) noexcept : dir(std::move(o.dir)) { o.dir.clear(); }
  ~WorkDir() {
    if (dir.empty()) return;
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing, which would end
    // the process from a destructor.
    std::filesystem::remove_all(dir, ec);
  }
  std::string File(const char* name) const { return dir + "/" + name; }

 private:
  explicit WorkDir(std::string d) : dir(std::move(d)) {}
  std::string dir;
};

std::string tempDir(const Options& o) {
  if (!o.TempDir.empty()) return o.TempDir;
  const char* env = ::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return env && *env ? env : "/tmp";
}

// Any status but 200 becomes an error that carries the start of the body. On failure the
// destination may exist in part; doUpdate unlinks it.
base::Status downloadFile(const base::Context& ctx, const std::string& url,
                          const std::string& destination, std::chrono::milliseconds timeout) {
  auto got = GetToFile(ctx, url, destination, timeout, kErrorBodyLimit);
  if (!got) return base::Fail(got.error());
  if (got->Status != 200)
    return base::Fail(base::Sprintf("download returned %ld: %s", got->Status, got->Head.c_str()));
  base::Logf("downloaded %lld bytes to %s", static_cast<long long>(got->Size), destination.c_str());
  // Catches a 200 response that is really an error page and quotes its start, which says more than
  // the failed signature that would follow.
  if (lower(url).find(".zip") != std::string::npos) {
    auto bytes = platform::ReadFile(destination);
    if (!bytes) return base::Fail(bytes.error());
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

bool refusedByFileSystem(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The Permission kind lets callers tell this refusal from other failures.
base::Error notWritable(const std::string& dir) {
  return base::Error::New(base::Sprintf(
      "updates of this installation come from the package manager: %s is not writable by this user",
      dir.c_str()), base::Kind::Permission);
}

// Copies `bytes` next to `exe` under a hidden name, executable, flushed, and put
// in place by rename, so a crash never leaves a partial file that looks staged.
base::Result<std::string> stage(const std::string& exe, const std::string& bytes) {
  namespace fs = std::filesystem;
  const fs::path exePath(exe);
  const std::string dir = exePath.parent_path().string();
  // For "/opt/x/prog" this is "/opt/x/.prog.update". Being in the same directory keeps it on the
  // same file system, which an atomic rename over the executable needs.
  const std::string staged = (exePath.parent_path() / ("." + exePath.filename().string() + ".update")).string();
  struct stat st {};
  mode_t mode = 0755;
  // Takes over the executable's permission bits but not set-user-ID and the like, and makes sure
  // the owner can read and run it: 0640 becomes 0740. If stat fails, 0755 stands.
  if (::stat(exe.c_str(), &st) == 0) mode = (st.st_mode & 0777) | S_IRUSR | S_IXUSR;

  std::string tmpl = staged + "-XXXXXX";
  // Replaces the X's in place, so from here on tmpl names the real file in every message and
  // unlink.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (refusedByFileSystem(err)) return base::Fail(notWritable(dir));
    return base::Fail(base::Error::FromErrno(err, "create " + tmpl));
  }
  auto fail = [&](const char* step) {
    // errno is read before close and unlink, either of which may change it.
    base::Error e = base::Error::FromErrno(errno, std::string(step) + " " + tmpl);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Fail(e);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(w);
  }
  // mkostemp creates the file with mode 0600. fchmod sets the exact mode, which the umask doesn't
  // reduce.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync");
  // Doesn't go through `fail`, which would close again: Linux has released the descriptor even on
  // error, and another thread may already have been given its number.
  if (::close(fd) != 0) {
    base::Error e = base::Error::FromErrno(errno, "close " + tmpl);
    ::unlink(tmpl.c_str());
    return base::Fail(e);
  }
  // Replaces a file staged by an earlier run in one step.
  if (::rename(tmpl.c_str(), staged.c_str()) != 0) {
    base::Error e = base::Error::FromErrno(errno, "rename " + tmpl);
    ::unlink(tmpl.c_str());
    return base::Fail(e);
  }
  // Flushes the directory so that the rename itself survives a crash. This is best effort: the
  // staged file is already in place, so a failure here isn't reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return staged;
}

}  // namespace

bool Enabled() { return true; }

base::Result<UpdateInfo> Updater::CheckForUpdate(const base::Context& ctx,
                                                 const std::string& currentVersion,
                                                 const std::string& base) {
  // Takes neither lock, so a check can run while an update is downloading.
  auto checked = check(ctx, currentVersion, base, options.CheckTimeout);
  if (!checked) return base::Fail(checked.error());
  return checked->Info;
}

base::Result<std::string> Updater::ApplyUpdate(const base::Context& ctx,
                                               const std::string& currentVersion,
                                               const std::string& base) {
  // Held for the whole run, while `mu` is taken only briefly inside it. PendingUpdate therefore
  // never waits for a download. The order is runMu first, then mu.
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
  // Returns before dropPending, so an update staged earlier stays pending when there is nothing
  // newer.
  if (!checked->Info.Available) return currentVersion;
  const std::string& latestText = checked->Info.LatestVersion;
  const std::string& requestURL = checked->RequestURL;
  // Points into `checked`, which has to outlive every use of it below.
  const serverAsset* asset = checked->Asset ? &checked->Server.Assets[*checked->Asset] : nullptr;

  auto exe = executable();
  if (!exe) return base::Fail(exe.error());
  const std::string installDir = std::filesystem::path(*exe).parent_path().string();
  // Tested before dropPending and the download, so a refused install costs no traffic and keeps
  // its state.
  if (!platform::DirWritable(installDir)) return base::Fail(notWritable(installDir));

  if (!asset) return base::Fail(base::Sprintf("no matching asset for %s/%s", kOS, kArch));
  auto url = absoluteURL(base, requestURL, asset->DownloadURL);
  if (!url) return base::Fail(url.error().Wrap("download"));
  base::Logf("downloading update v%s from %s", latestText.c_str(), url->c_str());

  // From here on a failure leaves nothing pending, not even an older download.
  dropPending();
  // Lives to the end of the function, so each return below removes the directory with whatever is
  // in it.
  auto work = WorkDir::Make(tempDir(options));
  if (!work) return base::Fail(work.error().Wrap("download"));
  const std::string download = work->File(kDownloadName);
  if (auto s = downloadFile(ctx, *url, download, options.DownloadTimeout); !s) {
    ::unlink(download.c_str());
    return base::Fail(s.error().Wrap("download"));
  }
  auto bytes = platform::ReadFile(download);
  ::unlink(download.c_str());
  if (!bytes) return base::Fail(bytes.error().Wrap("download"));

  // The signature covers the exact bytes that were downloaded; from here on only
  // those bytes, held in memory, are used.
  {
    // A configured key replaces the built-in one rather than adding to it: releases signed with
    // the built-in key then fail.
    auto key = DecodePublicKey(options.PublicKey.empty() ? kBuiltInPublicKey : options.PublicKey);
    if (!key) return base::Fail(signatureFailure(key.error().Wrap("update_public_key")));
    const serverAsset* sigAsset = findSignature(checked->Server.Assets, *asset);
    if (!sigAsset)
      return base::Fail(signatureFailure(base::Error::New("no signature asset " + asset->Name + ".sig")));
    auto sigURL = absoluteURL(base, requestURL, sigAsset->DownloadURL);
    if (!sigURL) return base::Fail(signatureFailure(sigURL.error().Wrap("download signature")));
    // The body is used as it comes and must be the 64 raw bytes: base64 text or a trailing newline
    // fails the size check.
    auto sig = Get(ctx, *sigURL, options.DownloadTimeout, kSignatureLimit);
    if (!sig) return base::Fail(signatureFailure(sig.error().Wrap("download signature")));
    if (sig->Status != 200)
      return base::Fail(signatureFailure(
          base::Error::New(base::Sprintf("download returned %ld: %s", sig->Status,
                                         sig->Body.substr(0, kErrorBodyLimit).c_str()))
              .Wrap("download signature")));
    // Comes before any unpacking, so the ZIP code is only given bytes that carry a valid
    // signature. The signature is over the download itself, not over the program inside it.
    if (auto s = VerifySignature(*key, *bytes, sig->Body); !s)
      return base::Fail(signatureFailure(s.error()));
  }

  // `bytes` is moved from here on; only `candidate` may be used.
  std::string candidate = std::move(*bytes);
  // Without a ZIP ending the download itself is taken as the program.
  if (lower(*url).ends_with(".zip")) {
    const std::string binary = work->File(kBinaryName);
    if (auto s = ExtractBinaryFromZip(candidate, binary); !s)
      return base::Fail(s.error().Wrap("extract zip"));
    // Read back into memory so that CheckExecutable and stage work on the very same bytes.
    auto extracted = platform::ReadFile(binary);
    if (!extracted) return base::Fail(extracted.error().Wrap("extract zip"));
    candidate = std::move(*extracted);
  }

  // The last check before anything is written next to the installed program.
  if (auto s = CheckExecutable(candidate); !s)
    return base::Fail(s.error().Wrap(base::Sprintf("update is not a %s/%s program", kOS, kArch)));

  auto staged = stage(*exe, candidate);
  if (!staged) return base::Fail(staged.error().Wrap("stage update"));
  {
    std::lock_guard l(mu);
    // Set only once stage has succeeded, so a pending path names a complete, flushed file.
    pending = *staged;
  }
  base::Logf("update downloaded to %s — will apply on restart", staged->c_str());
  return latestText;
}

}  // namespace velkaris::updater
