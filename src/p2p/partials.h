// Partial downloads left behind inside a folder's temporary directory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velkaris::p2p {

// The hidden directory inside each synced folder that holds partial downloads.
inline constexpr std::string_view kTempDirName = ".velkaris-tmp";
// A partial file untouched this long is abandoned.
inline constexpr std::chrono::seconds kAbandonedAfter{604800};

// Deletes the ".part" files of the folder's temporary directory that were last
// modified kAbandonedAfter or more before `now`, logging each, then removes the
// directory if it is empty. An unreadable directory or entry is left alone.
void cleanPartialDownloads(const std::string& folderRoot,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velkaris::p2p
