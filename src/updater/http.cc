/*
 * Performs blocking GETs with libcurl, into memory or into a file. Get and GetToFile each fill a
 * Transfer on their stack, let newEasy wire it to a handle and run the request. While it runs,
 * onData sends each chunk to the string or the file by status, and onProgress polls the context
 * for cancellation. transferError then picks the most telling cause of a failure. The Transfer and
 * the error buffer are declared before the handle, which keeps pointers to both, so that they
 * outlive it.
 */
#include "updater/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "platform/file_io.h"

namespace velkaris::updater {

namespace {

void globalInit() {
  // libcurl's global set-up must be done before the first handle is made, and threads may get here
  // together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// The state of one request, shared by its caller and the two callbacks. The pointers are borrowed
// from the caller; only `file` is owned.
struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* curl = nullptr;
  // Memory sink
  std::string* body = nullptr;
  size_t maxBody = SIZE_MAX;
  // File sink, used once the status is known to be 200
  const std::string* path = nullptr;
  std::unique_ptr<platform::File> file;
  // Also the offset of the next write, so chunks land one after another.
  int64_t written = 0;
  // Kept here because curl itself learns only that the callback refused the data, not why.
  std::optional<base::Error> writeErr;
  bool truncated = false;  // the memory sink was full: the rest of the body is not wanted
};

// Returning anything but `n` makes curl stop with CURLE_WRITE_ERROR; `writeErr` and `truncated`
// tell the caller which of the two reasons it was.
size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Get leaves `path` null, so its 200 bodies go to memory like all others.
  if (t->path && status == 200) {
    if (!t->file) {
      auto f = platform::CreateFresh(*t->path, 0600);
      if (!f) {
        t->writeErr = f.error();
        return CURL_WRITEFUNC_ERROR;
      }
      t->file = std::move(*f);
    }
    if (auto s = t->file->WriteAt(t->written, data, n); !s) {
      t->writeErr = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    t->written += static_cast<int64_t>(n);
    return n;
  }
  if (!t->body) return n;
  // The string never grows past maxBody, so this can't wrap. With a limit of 512 and 500 bytes
  // held, a chunk of 100 has room for 12: those are kept and the transfer stops. A chunk that fits
  // exactly is not a truncation.
  const size_t room = t->maxBody - t->body->size();
  if (n > room) {
    t->body->append(data, room);
    t->truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body->append(data, n);
  return n;
}

// A nonzero result makes curl give up with CURLE_ABORTED_BY_CALLBACK. curl calls this during quiet
// spells too, so a stalled transfer can still be cancelled.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// `errbuf` must hold CURL_ERROR_SIZE bytes. The result is null when curl can't make a handle,
// which callers must test.
Easy newEasy(const std::string& url, std::chrono::milliseconds timeout, char* errbuf,
             Transfer& t) {
  globalInit();
  Easy curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  t.curl = c;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its time-outs, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // libcurl can speak other schemes, file: among them. The first URL and redirect targets have
  // separate lists, so both are set.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The progress callback is off by default; without this line onProgress would not run and
  // cancellation would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  return curl;
}

std::chrono::milliseconds bounded(const base::Context& ctx, std::chrono::milliseconds timeout) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(timeout));
  // With a timeout of 10 s and 3 s left the result is 3 s. The floor of 1 ms matters because curl
  // reads 0 as no time limit at all.
  return std::max(std::chrono::milliseconds(1), std::min(timeout, left));
}

base::Error transferError(const base::Context& ctx, CURLcode rc, const char* errbuf,
                          const Transfer& t) {
  // Tested first, as curl's own code would only say that writing failed. `path` is set here
  // because only the file branch of onData records a writeErr.
  if (t.writeErr) return t.writeErr->Wrap("write " + *t.path);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0]) text += std::string(": ") + errbuf;
  return base::Error::New(text, rc == CURLE_OPERATION_TIMEDOUT ? base::Kind::DeadlineExceeded
                                                                : base::Kind::Other);
}

}  // namespace

base::Result<HttpResponse> Get(const base::Context& ctx, const std::string& url,
                               std::chrono::milliseconds timeout, size_t maxBody) {
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  HttpResponse resp;
  Transfer t;
  t.ctx = &ctx;
  t.body = &resp.Body;
  t.maxBody = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  Easy curl = newEasy(url, bounded(ctx, timeout), errbuf, t);
  if (!curl) return base::Fail("curl_easy_init failed");
  CURLcode rc = curl_easy_perform(curl.get());
  // A body cut at maxBody looks like a write error to curl but is a success here, with its first
  // bytes in resp.Body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated))
    return base::Fail(transferError(ctx, rc, errbuf, t));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &resp.Status);
  return resp;
}

base::Result<FileDownload> GetToFile(const base::Context& ctx, const std::string& url,
                                     const std::string& path, std::chrono::milliseconds timeout,
                                     size_t headLimit) {
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  FileDownload out;
  Transfer t;
  t.ctx = &ctx;
  t.body = &out.Head;
  t.maxBody = headLimit;
  t.path = &path;
  char errbuf[CURL_ERROR_SIZE] = {};
  Easy curl = newEasy(url, bounded(ctx, timeout), errbuf, t);
  if (!curl) return base::Fail("curl_easy_init failed");
  CURLcode rc = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.Status);
  std::optional<base::Error> closeErr;
  // Closed before the result is judged, so the file is no longer open when a caller removes it
  // after a failure. A failed transfer takes precedence over a failed close.
  if (t.file)
    if (auto s = t.file->Close(); !s) closeErr = s.error();
  const bool wrote = t.file != nullptr;
  t.file.reset();
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated))
    return base::Fail(transferError(ctx, rc, errbuf, t));
  if (closeErr) return base::Fail(closeErr->Wrap("close " + path));
  if (out.Status == 200 && !wrote) {
    // An empty body never reaches the write callback; the file must still exist.
    auto f = platform::CreateFresh(path, 0600);
    if (!f) return base::Fail(f.error().Wrap("open " + path));
    if (auto s = (*f)->Close(); !s) return base::Fail(s.error().Wrap("close " + path));
  }
  out.Size = t.written;
  return out;
}

base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return base::Fail("curl_url failed");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, &curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return base::Fail(base::Sprintf("parse url %s: %s", base.c_str(), curl_url_strerror(rc)));
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK)
    return base::Fail(base::Sprintf("resolve url %s: %s", ref.c_str(), curl_url_strerror(rc)));
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return base::Fail(base::Sprintf("resolve url %s: %s", ref.c_str(), curl_url_strerror(rc)));
  // Copied because the buffer belongs to curl and has to go back through curl_free.
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace velkaris::updater
