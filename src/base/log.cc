/*
 * Turns messages into whole log lines and hands them to a descriptor or a sink. Logf and Fatalf
 * expand their arguments in vformat and, like LogLine, pass through emit, which adds the prefix
 * and writes under logMu. The setters take the same mutex, so a new target applies between lines,
 * never inside one. The sink runs with that mutex held, so it must not log or change the target
 * itself. Sprintf and Quote only build strings.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace velkaris::base {

namespace {
std::mutex logMu;
int logFd = 2;
LogSink logSink;

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  // The first pass uses up its argument list, so it gets a copy and ap stays fresh for the second.
  va_copy(copy, ap);
  char stackBuf[512];
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // The count leaves out the terminator: 511 characters still fit here, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof stackBuf) return std::string(stackBuf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

// Goes on after a short write and retries on EINTR; any other error drops the rest of the line.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(std::string_view message) {
  std::string line = LogPrefixNow();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMu);
  if (logSink) {
    logSink(message);
    return;
  }
  writeAll(logFd, line.data(), line.size());
}
}  // namespace

std::string LogPrefixNow() {
  // timeval's seconds are a 32-bit long on Windows; time_t is 64-bit everywhere.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const time_t t = static_cast<time_t>(secs.count());
  // What is left after the whole seconds: 5.000042 s gives 5 and 42, which %06ld pads to 000042.
  const long usec = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count());
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                usec);
  return buf;
}

void LogLine(std::string_view message) { emit(message); }

void Logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  emit(msg);
}

void Fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  emit(msg);
  // Skips atexit handlers and static destructors, which could tear down objects that other threads
  // still use.
  std::_Exit(1);
}

void SetLogFd(int fd) {
  std::lock_guard lock(logMu);
  logFd = fd < 0 ? 2 : fd;
}

void SetLogSink(LogSink sink) {
  std::lock_guard lock(logMu);
  logSink = std::move(sink);
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = vformat(format, ap);
  va_end(ap);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      // The cast keeps a byte such as 0xff from being sign-extended where char is signed. Stepping
      // one byte gives each broken byte its own escape.
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7f) out += Sprintf("\\x%02x", static_cast<unsigned>(cp));
          else out.push_back(c);
      }
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF ||
               (cp >= 0x2028 && cp <= 0x2029)) {
      // non-printing runes are escaped like Go's strconv.Quote does
      out += cp <= 0xFFFF ? Sprintf("\\u%04x", static_cast<unsigned>(cp))
                          : Sprintf("\\U%08x", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace velkaris::base
