/*
 * Runs blocking HTTP transfers through libcurl, with Get collecting a body in memory and GetToFile
 * writing it to disk. Both fill a Transfer, let newEasy attach it to a handle, and perform the
 * request. During the transfer onData picks the sink and onProgress watches the context. What went
 * wrong is left in the Transfer, and transferError turns it into an Error afterwards.
 * ResolveReference stands apart and only combines URLs.
 */
#include "updater/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/log.h"

namespace velkaris::updater {

namespace {

void globalInit() {
  // libcurl's global setup must not be run by several threads at once, and call_once makes the
  // others wait for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// State shared between a request and its callbacks. libcurl keeps a bare pointer to it, so it must
// outlive the handle; callers declare it first.
struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* curl = nullptr;
  // Memory sink
  std::string* body = nullptr;
  size_t maxBody = SIZE_MAX;
  // File sink, used once the status is known to be 200
  const std::string* path = nullptr;
  // Opened by onData on the first piece of a 200 body and closed by GetToFile; -1 means not
  // opened.
  int fd = -1;
  int64_t written = 0;
  int writeErrno = 0;
  bool truncated = false;  // the memory sink was full: the rest of the body is not wanted
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The status decides for each piece: a 200 body goes to the file, while an error page falls
  // through to the memory sink and does not touch the path.
  if (t->path && status == 200) {
    if (t->fd < 0) {
      t->fd = ::open(t->path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (t->fd < 0) {
        t->writeErrno = errno;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    size_t done = 0;
    // libcurl counts a piece as taken only if its full size is returned, so short writes are
    // continued here.
    while (done < n) {
      ssize_t w = ::write(t->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->writeErrno = errno;
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<size_t>(w);
    }
    t->written += static_cast<int64_t>(n);
    return n;
  }
  if (!t->body) return n;
  // Cannot underflow, as body never grows past maxBody. With a limit of 10, 6 bytes held and 5
  // arriving, 4 are kept and the transfer is stopped; a piece that fits exactly does not count as
  // truncated.
  const size_t room = t->maxBody - t->body->size();
  if (n > room) {
    t->body->append(data, room);
    t->truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body->append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl abort the transfer, which is how a cancelled context ends a
  // running request.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

Easy newEasy(const std::string& url, std::chrono::milliseconds timeout, char* errbuf,
             Transfer& t) {
  globalInit();
  Easy curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  t.curl = c;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a server cannot lead the request to a local
  // file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // libcurl may write to this buffer as long as the handle exists, so it too must outlive the
  // handle.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress reporting is off by default, and onProgress would not be called without this.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  return curl;
}

std::chrono::milliseconds bounded(const base::Context& ctx, std::chrono::milliseconds timeout) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(timeout));
  // The shorter limit wins: 30 s asked with 5 s left gives 5000 ms. The floor of 1 matters because
  // libcurl reads a timeout of 0 as no limit.
  return std::max(std::chrono::milliseconds(1), std::min(timeout, left));
}

base::Error transferError(const base::Context& ctx, CURLcode rc, const char* errbuf,
                          const Transfer& t) {
  // Tested first, because libcurl would report only a general write error. writeErrno is set only
  // on the file path, so t.path is not null here.
  if (t.writeErrno) return base::Error::FromErrno(t.writeErrno, "write " + *t.path);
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
  // A write error caused by the full memory sink is a success with a shortened body. HTTP error
  // statuses are not failures either: a 404 comes back with its Status.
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
  int closeErr = 0;
  // Closed before the result is examined, so failed transfers release the descriptor too. The
  // close error is kept aside and reported only if the transfer itself succeeded.
  if (t.fd >= 0 && ::close(t.fd) != 0) closeErr = errno;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated))
    return base::Fail(transferError(ctx, rc, errbuf, t));
  if (closeErr) return base::Fail(base::Error::FromErrno(closeErr, "close " + path));
  if (out.Status == 200 && t.fd < 0) {
    // An empty body never reaches the write callback; the file must still exist.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
    ::close(fd);
  }
  // Counts bytes written to the file, so it is 0 for a status other than 200, whose body is in
  // Head.
  out.Size = t.written;
  return out;
}

base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return base::Fail("curl_url failed");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, &curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return base::Fail(base::Sprintf("parse url %s: %s", base.c_str(), curl_url_strerror(rc)));
  // Setting a URL on a handle that already holds one resolves it against the first: with a base
  // path of /a/b, "c" gives /a/c. An absolute reference replaces the base.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK)
    return base::Fail(base::Sprintf("resolve url %s: %s", ref.c_str(), curl_url_strerror(rc)));
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return base::Fail(base::Sprintf("resolve url %s: %s", ref.c_str(), curl_url_strerror(rc)));
  std::string s(out);
  // The string was allocated by libcurl and must go back through curl_free, once s has its copy.
  curl_free(out);
  return s;
}

}  // namespace velkaris::updater
