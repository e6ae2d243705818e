// Builds for distribution packages: the package manager installs updates, so the
// program never downloads or replaces itself.
#include "updater/updater.h"

namespace velkaris::updater {

namespace {
base::Error managed() { return base::Error::New("updates are managed by the package manager"); }
}  // namespace

bool Enabled() { return false; }

base::Result<UpdateInfo> Updater::CheckForUpdate(const base::Context&, const std::string&,
                                                 const std::string&) {
  return base::Fail(managed());
}

base::Result<std::string> Updater::ApplyUpdate(const base::Context&, const std::string&,
                                               const std::string&) {
  return base::Fail(managed());
}

}  // namespace velkaris::updater
