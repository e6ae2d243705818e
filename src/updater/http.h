// HTTP GET through libcurl. Proxies come from the environment (http_proxy,
// https_proxy, no_proxy); redirects are followed, to http and https only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velkaris::updater {

struct HttpResponse {
  long Status = 0;
  std::string Body;  // the whole body, or only its first bytes (see Get's `maxBody`)
};

// GETs `url`; `timeout` bounds the whole exchange, connection included. A
// transport failure (no connection, time-out, cancelled context) is the error;
// any status is a response. Reading stops after `maxBody` bytes of the body.
base::Result<HttpResponse> Get(const base::Context& ctx, const std::string& url,
                               std::chrono::milliseconds timeout, size_t maxBody = SIZE_MAX);

struct FileDownload {
  long Status = 0;
  int64_t Size = 0;      // bytes written to the file (status 200 only)
  std::string Head;      // non-200: the body's first bytes, the file untouched
};

// GETs `url` into `path` (created or truncated with mode 0600 once the status is
// 200 and not before). Of any other status's body at most `headLimit` bytes are read. A
// transport or write failure is the error; the file may then be partly written
// and is the caller's to remove.
base::Result<FileDownload> GetToFile(const base::Context& ctx, const std::string& url,
                                     const std::string& path, std::chrono::milliseconds timeout,
                                     size_t headLimit);

// Resolves `ref` against the absolute `base` URL as a browser would.
base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

}  // namespace velkaris::updater
