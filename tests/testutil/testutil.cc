/*
 * Implements the helpers that tests share for temporary directories, whole-file reads and writes,
 * polling and log capture. LogCapture collects lines through a sink, with a mutex guarding them
 * against threads that log while a test reads.
 */
#include "testutil/testutil.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/log.h"

namespace velkaris::testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  // create_directory returns false when the name already exists, so a collision draws another
  // number instead of sharing a directory.
  for (;;) {
    auto p = fs::temp_directory_path() /
             ("velkaris-test-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // restore permissions that tests took away, so everything can be removed
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // Symlinks are skipped because changing permissions follows them and would alter a target
    // outside the tree.
    if (it->is_directory(ec2) && !it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path, ec);
}

void WriteFile(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    // One last check after the deadline catches a condition that became true during the final
    // sleep.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

LogCapture::LogCapture() {
  base::SetLogSink([this](std::string_view m) {
    std::lock_guard lock(mu);
    lines.emplace_back(m);
  });
}

// The sink holds this, so it is removed before the mutex and lines are destroyed.
LogCapture::~LogCapture() { base::SetLogSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu);
  return lines;
}

// Takes no lock itself: Count locks mu, which is not recursive.
bool LogCapture::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

size_t LogCapture::Count(const std::string& fragment) const {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& l : lines)
    if (l.find(fragment) != std::string::npos) n++;
  return n;
}

}  // namespace velkaris::testutil
