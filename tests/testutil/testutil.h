// Small fixtures shared by the unit tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velkaris::testutil {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path; }
  std::string Str() const { return path.string(); }
  // path / rel
  std::filesystem::path operator/(const std::string& rel) const { return path / rel; }

 private:
  std::filesystem::path path;
};

// Writes `content` to `path`, creating parent directories.
void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

// Polls `pred` until it holds or `limit` passes; returns its last value.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// Captures the process-wide logger's lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& fragment) const;
  // Number of lines that contain `fragment`.
  size_t Count(const std::string& fragment) const;

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace velkaris::testutil
