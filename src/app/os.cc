/*
 * Loads a key file and creates new ones. A new key is written to a temporary file, synced and
 * closed, and only then gets its final name through a hard link. Failures come back as errors
 * naming the step.
 */
#include "app/os.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/file_io.h"
#include "platform/files.h"

namespace velkaris::app {

std::optional<std::string> ReadKeyFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return std::nullopt;
  return *data;
}

base::Status WriteNewKeyFile(const std::string& path, const std::string& key) {
  static std::atomic<unsigned> seq{0};
  const auto salt = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string tmp;
  std::unique_ptr<platform::File> f;
  for (int attempt = 0; attempt < 100 && !f; ++attempt) {
    // Beside the target, because a hard link cannot cross file systems. The clock value sets runs
    // apart, the counter threads and retries.
    tmp = path + "." + std::to_string(salt) + "-" + std::to_string(seq++) + ".tmp";
    auto created = platform::CreateNewFile(tmp, 0600);
    if (created) f = std::move(*created);
    else if (!created.error().Is(base::Kind::Exists)) return base::Fail(created.error().Wrap("create key file"));
  }
  if (!f) return base::Fail("create key file: no free temporary name");
  auto fail = [&](const base::Error& e, const char* step) {
    f.reset();
    (void)platform::RemoveFile(tmp);
    return base::Fail(e.Wrap(step));
  };
  if (auto s = f->WriteAt(0, key.data(), key.size()); !s) return fail(s.error(), "write key file");
  // The bytes must reach the disk before the key's name exists, or a crash could leave that name
  // on an incomplete key.
  if (auto s = f->Sync(); !s) return fail(s.error(), "sync key file");
  if (auto s = f->Close(); !s) return fail(s.error(), "close key file");
  // a second name fails when the name exists, so a key already there stays as it is
  auto linked = platform::HardLink(tmp, path);
  (void)platform::RemoveFile(tmp);
  if (!linked) return base::Fail(linked.error().Wrap("save key file"));
  return base::Ok();
}

}  // namespace velkaris::app
