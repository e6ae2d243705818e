/*
 * Runs a loopback HTTP responder on its own thread and builds what it hands out: archives, minimal
 * ELF images and Ed25519 signatures. Tests set answers while the thread looks them up, so the
 * route table and the request log share one mutex. A request is logged before it is answered,
 * which lets a test wait for its arrival. Connections are handled in turn, so a slow client delays
 * the next one.
 */
#include "updater/update_fixtures.h"

#include <arpa/inet.h>
#include <elf.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "testutil/testutil.h"

namespace velkaris::testutil {

UpdateServer::UpdateServer() {
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and servers running side by side do not
  // collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 16) != 0)
    throw std::runtime_error("update server: cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket at once.
  loop = std::thread([this] { serve(); });
}

UpdateServer::~UpdateServer() {
  // The thread must have ended before the sockets are closed, or it could poll a descriptor that
  // is already closed or reused. After the join, hung needs no lock.
  stopping = true;
  loop.join();
  ::close(listenFd);
  for (int fd : hung) ::close(fd);
}

std::string UpdateServer::Base() const { return "http://127.0.0.1:" + std::to_string(port); }

void UpdateServer::Route(const std::string& target, Response r) {
  std::lock_guard lock(mu);
  // Replaces an earlier answer for the same target, which tests use to swap a body after
  // publishing it.
  routes[target] = std::move(r);
}

std::vector<std::string> UpdateServer::Requests() const {
  std::lock_guard lock(mu);
  return requests;
}

void UpdateServer::serve() {
  while (!stopping) {
    pollfd p{listenFd, POLLIN, 0};
    // The 50 ms limit bounds how long a set stopping flag goes unnoticed while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) answer(fd);
  }
}

void UpdateServer::answer(int fd) {
  std::string req;
  char buf[4096];
  // Only the request head is read. The cap is tested before each read, so req can reach 65535 +
  // 4096 bytes.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    // A client silent for 5 seconds is answered from what has arrived; without a space in it the
    // target is empty and normally gets the 404.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  // "GET /target HTTP/1.1"
  std::string target;
  if (size_t sp = req.find(' '); sp != std::string::npos) {
    size_t end = req.find(' ', sp + 1);
    // In "GET /a?v=1 HTTP/1.1" sp is 3 and end is 10, so the target is the 6 characters from index
    // 4.
    target = req.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  }
  Response r{404, "not here", false};
  {
    std::lock_guard lock(mu);
    requests.push_back(target);
    // The response is copied, so sending happens without the lock.
    if (auto it = routes.find(target); it != routes.end()) r = it->second;
  }
  if (r.Hang) {
    // The socket stays open, so the client sees a live connection without data rather than a
    // closed one.
    hung.push_back(fd);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " X\r\nContent-Length: " +
                    std::to_string(r.Body.size()) + "\r\nConnection: close\r\n\r\n" + r.Body;
  size_t done = 0;
  while (done < out.size()) {
    // A send may take only part of the data. MSG_NOSIGNAL turns a client that left early into an
    // error instead of a fatal SIGPIPE.
    ssize_t w = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  char tmpl[] = "/tmp/velkaris-test-zip-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(tmpl, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The 0 leaves the buffer with the caller; libzip reads it only in zip_close, so entries must
    // live until then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add " + name);
  }
  // The archive is written here, so the file can be read back only afterwards.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  std::string bytes = ReadFile(tmpl);
  ::unlink(tmpl);
  return bytes;
}

std::string MakeElf(const std::string& tail, ElfFields f) {
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = static_cast<unsigned char>(f.Class >= 0 ? f.Class : ELFCLASS64);
  h.e_ident[EI_DATA] = static_cast<unsigned char>(
      f.Data >= 0 ? f.Data : (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB));
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = static_cast<uint16_t>(f.Type);
#if defined(__x86_64__)
  h.e_machine = static_cast<uint16_t>(f.Machine >= 0 ? f.Machine : EM_X86_64);
#elif defined(__aarch64__)
  h.e_machine = static_cast<uint16_t>(f.Machine >= 0 ? f.Machine : EM_AARCH64);
#endif
  h.e_version = EV_CURRENT;
  h.e_entry = f.Entry;
  // The program header follows directly: 64 + 56 = 120 bytes come before tail.
  h.e_phoff = sizeof h;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf64_Phdr);
  h.e_phnum = 1;
  Elf64_Phdr ph{};
  ph.p_type = PT_LOAD;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  return out + tail;
}

SigningKey::SigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1)
    throw std::runtime_error("ed25519 keygen");
  EVP_PKEY_CTX_free(ctx);
  key = k;
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

std::string SigningKey::PublicBase64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key), raw, &len);
  unsigned char out[64];
  // 32 bytes become 44 characters and a terminating zero, which fits in out.
  int n = EVP_EncodeBlock(out, raw, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string SigningKey::Sign(const std::string& message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
  // call.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key)) != 1 ||
      EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("ed25519 sign");
  EVP_MD_CTX_free(md);
  // The length is passed because raw signature bytes may contain zeros.
  return std::string(reinterpret_cast<char*>(sig), len);
}

}  // namespace velkaris::testutil
