// Partial downloads left behind inside a folder's temporary directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velkaris::store {
class MetadataStore;
}

namespace velkaris::pull {

// The hidden directory inside each synced folder that holds partial downloads.
inline constexpr std::string_view kTempDirName = ".velkaris-tmp";
// A partial file untouched this long is abandoned.
inline constexpr std::chrono::seconds kAbandonedAfter{604800};

// Deletes the ".part" files of the folder's temporary directory that were last
// modified kAbandonedAfter or more before `now`, logging each, then removes the
// directory if it is empty. An unreadable directory or entry is left alone.
void cleanPartialDownloads(const std::string& folderRoot,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Deletes the ".part" files of the folder's temporary directory whose path
// already holds their content: the live row records it and the file on disk
// is still that version. A path that claimed(rel) reports as being worked on
// is left alone. Then removes the directory if it is empty. Reads the rows only
// when there is a partial file.
void removeFinishedPartials(const std::string& folderRoot, store::MetadataStore& meta, const std::string& folderID,
                            const std::function<bool(const std::string& rel)>& claimed = {});

}  // namespace velkaris::pull
