// A tiny HTTP server on 127.0.0.1 standing in for the update server, and the
// release pieces it serves: ZIP archives and Ed25519 signatures made at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkaris::testutil {

// Serves fixed responses by request target (path and query, exactly as sent).
// One connection at a time, each closed after its answer; unknown targets get
// 404. A route marked Hang accepts the request and never answers.
class UpdateServer {
 public:
  struct Response {
    int Status = 200;
    std::string Body;
    bool Hang = false;
  };

  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string Base() const;
  void Route(const std::string& target, Response r);
  // Request targets in the order they arrived.
  std::vector<std::string> Requests() const;

 private:
  void serve();
  void answer(int fd);

  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::map<std::string, Response> routes;
  std::vector<std::string> requests;
  std::vector<int> hung;
  std::thread loop;
};

// A ZIP archive of these entries in this order; a name ending in "/" is a
// directory entry. Entry names are stored exactly as given.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);

// The start of an ELF file, by default a program of this build's platform.
struct ElfFields {
  int Class = -1, Data = -1;  // -1: this build's
  int Type = 3;               // ET_DYN, as a position-independent executable
  int Machine = -1;           // -1: this build's
  uint64_t Entry = 0x1040;
};
// An ELF header with `fields` and one program header, then `tail`.
std::string MakeElf(const std::string& tail, ElfFields fields = {});

// An Ed25519 key pair made at run time.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  // base64 of the raw 32-byte public key
  std::string PublicBase64() const;
  // 64 raw bytes
  std::string Sign(const std::string& message) const;

 private:
  void* key = nullptr;  // EVP_PKEY*
};

}  // namespace velkaris::testutil
