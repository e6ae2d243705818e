/*
 * Unpacks one program from a ZIP held in memory, using libzip. ExtractBinaryFromZip walks the
 * entries in archive order, tests each lower-cased name with isExecutableName and hands the first
 * match to copyEntry, which streams it into a freshly created file. libzip keeps its error text in
 * the zip_error_t, the archive or the open entry, so a failure is turned into a base::Error before
 * the object holding that text is released.
 */
#include "updater/archive.h"

#include <zip.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/log.h"
#include "platform/file_io.h"
#include "platform/files.h"

namespace velkaris::updater {

namespace {

// ASCII only: the bytes of UTF-8 letters outside ASCII pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isExecutableName(const std::string& lowered) {
  if (lowered.ends_with(".exe")) return true;
  size_t slash = lowered.rfind('/');
  // Only the last element is searched for a dot, so "velkaris-1.4/velkaris" passes in spite of its
  // directory, while "docs/readme.txt" does not.
  std::string_view last = slash == std::string::npos ? std::string_view(lowered)
                                                     : std::string_view(lowered).substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

base::Error zipError(zip_error_t* e) {
  base::Error err = base::Error::New(zip_error_strerror(e));
  zip_error_fini(e);
  return err;
}

base::Status copyEntry(zip_file_t* entry, platform::File& out) {
  std::vector<char> buf(64 * 1024);
  for (std::int64_t off = 0;;) {
    zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
    if (n < 0) return base::Fail(base::Error::New(zip_error_strerror(zip_file_get_error(entry))));
    if (n == 0) return base::Ok();
    if (auto s = out.WriteAt(off, buf.data(), static_cast<size_t>(n)); !s) return base::Fail(s.error().Wrap("write"));
    off += n;
  }
}

}  // namespace

base::Status ExtractBinaryFromZip(std::string_view archive, const std::string& destination) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip reads straight from `archive`, which must stay
  // valid until the ZIP is discarded.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) return base::Fail(zipError(&err));
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!raw) {
    // A failed open leaves the source with us; after a successful one the archive owns it and it
    // must not be freed here.
    zip_source_free(src);
    return base::Fail(zipError(&err));
  }
  zip_error_fini(&err);
  // Declared before `entry`, so on return the entry is closed first and the archive after it.
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(raw, &zip_discard);

  const zip_int64_t count = zip_get_num_entries(raw, 0);
  for (zip_int64_t i = 0; i < count; i++) {
    const char* name = zip_get_name(raw, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    const std::string lowered = lower(name);
    if (lowered.empty() || lowered.back() == '/' || !isExecutableName(lowered)) continue;

    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
        zip_fopen_index(raw, static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    if (!entry) return base::Fail(base::Error::New(zip_strerror(raw)).Wrap("open " + std::string(name)));
    auto out = platform::CreateFresh(destination, 0600);
    if (!out) return base::Fail(out.error().Wrap("open " + destination));
    base::Status copied = copyEntry(entry.get(), **out);
    // A close error counts only when the copy succeeded; otherwise the earlier failure is the one
    // reported.
    if (auto s = (*out)->Close(); !s && copied) copied = base::Fail(s.error().Wrap("close " + destination));
    if (!copied) {
      out->reset();
      (void)platform::RemoveFile(destination);
      return copied;
    }
    return base::Ok();
  }
  return base::Fail("no executable found in zip");
}

}  // namespace velkaris::updater
