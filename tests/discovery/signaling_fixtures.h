// Fixtures for the signaling tests: a clock moved by hand, a node that records
// dials, a queue of frames with a time limit, small raw TCP servers.
#pragma once

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/signaling.h"
#include "discovery/ws_client.h"
#include "libp2p/crypto.h"
#include "libp2p/peer_id.h"

namespace velkaris::testutil {

inline std::string NewPeerID() {
  return libp2p::PeerId::FromPublicKey(libp2p::KeyPair::Generate()->Public()).ToString();
}

// Sleeps end only when the test moves time past them, or when their context ends.
class ManualClock final : public discovery::SignalingClock {
 public:
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    requests.push_back(d);
    auto until = now + d;
    cv.notify_all();
    cv.wait(l, [&] { return now >= until || ctx.Done(); });
    return !ctx.Done();
  }
  void Advance(base::Duration d) {
    std::lock_guard l(mu);
    now += d;
    cv.notify_all();
  }
  std::vector<base::Duration> Requests() {
    std::lock_guard l(mu);
    return requests;
  }
  // Waits until `n` sleeps have been asked for.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return requests.size() >= n; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  base::Duration now{};
  std::vector<base::Duration> requests;
};

// A node whose dials are recorded and succeed.
struct FakeNode {
  std::string id = NewPeerID();
  std::mutex mu;
  std::vector<std::string> addrs;
  std::vector<std::string> folders;
  std::set<std::string> connected;
  std::vector<std::pair<std::string, std::vector<std::string>>> dialled;

  discovery::SignalingNode Hooks() {
    discovery::SignalingNode n;
    n.PeerID = [this] { return id; };
    n.FullAddrs = [this] {
      std::lock_guard l(mu);
      return addrs;
    };
    n.IsConnected = [this](const libp2p::PeerId& p) {
      std::lock_guard l(mu);
      return connected.contains(p.ToString());
    };
    n.Connect = [this](const base::Context&, const libp2p::PeerId& p,
                       const std::vector<libp2p::Multiaddr>& as) {
      std::vector<std::string> texts;
      for (const auto& a : as) texts.push_back(a.ToString());
      std::lock_guard l(mu);
      dialled.emplace_back(p.ToString(), texts);
      return base::Ok();
    };
    return n;
  }
  std::function<std::vector<std::string>()> FolderSource() {
    return [this] {
      std::lock_guard l(mu);
      return folders;
    };
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> Dialled() {
    std::lock_guard l(mu);
    return dialled;
  }
};

// Messages arriving from somewhere, taken with a time limit.
class FrameQueue {
 public:
  void Push(std::string f) {
    std::lock_guard l(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
  }
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, limit, [&] { return !frames.empty(); })) return std::nullopt;
    auto f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
  size_t Size() {
    std::lock_guard l(mu);
    return frames.size();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
};

// A client connection whose frames are read on a thread of its own.
class TestClient {
 public:
  explicit TestClient(std::unique_ptr<discovery::WsConn> c) : conn(std::move(c)) {
    reader = std::thread([this] {
      while (auto f = conn->ReadText()) frames.Push(std::move(*f));
      ended = true;
    });
  }
  ~TestClient() {
    conn->Close();
    reader.join();
  }
  discovery::WsConn& Conn() { return *conn; }
  FrameQueue frames;
  std::atomic<bool> ended{false};

 private:
  std::unique_ptr<discovery::WsConn> conn;
  std::thread reader;
};

// A loopback TCP listener whose connections are handed to `serve` on a thread each.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve) : serve(std::move(serve)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        accepted++;
        std::lock_guard l(mu);
        workers.emplace_back([this, c] { this->serve(c); });
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
    std::lock_guard l(mu);
    for (auto& w : workers) w.join();
  }
  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  std::function<void(int)> serve;
  int fd = -1;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> workers;
};

// Reads up to the end of an HTTP head; "" when the peer closed first.
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

inline void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads a WebSocket upgrade request from `fd` and accepts it, so that a raw socket
// can play a server that misbehaves after the handshake. False when the request
// had no key.
inline bool AcceptUpgrade(int fd) {
  std::string head = ReadHead(fd);
  std::string lowered = head;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string name = "sec-websocket-key:";
  auto at = lowered.find(name);
  if (at == std::string::npos) return false;
  auto start = head.find_first_not_of(' ', at + name.size());
  std::string key = head.substr(start, head.find("\r\n", start) - start);
  const std::string src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(src.data()), src.size(), digest);
  char accept[64] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
  WriteAll(fd, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                   accept + "\r\n\r\n");
  return true;
}

}  // namespace velkaris::testutil
