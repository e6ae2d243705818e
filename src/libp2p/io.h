// The network layer's async plumbing, internal to src/libp2p: every connection,
// stream and timer lives on a host's io_context thread and is driven by C++20
// coroutines. Failures inside a coroutine are thrown (NetError carries a
// base::Error) and caught at the top of the connection or operation that started
// it; nothing here leaks an exception to callers of the public headers.
//
// Upper layers never include this file: host.h wraps everything in a blocking API.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/bytes.h"

namespace velkaris::libp2p {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// The one exception type of the network layer.
class NetError : public std::exception {
 public:
  explicit NetError(base::Error e) : err(std::move(e)), what_(err.Text()) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const base::Error& Err() const { return err; }

 private:
  base::Error err;
  std::string what_;
};

[[noreturn]] void Throw(base::Error e);
// A peer broke the wire format: the connection ends.
[[noreturn]] void ThrowProtocol(std::string text);
[[noreturn]] void ThrowClosed(std::string text);
// Converts whatever a coroutine threw into an error value.
base::Error ErrorFrom(std::exception_ptr e);

// An ordered, reliable byte stream as each layer sees the one below it: raw TCP,
// the Noise channel, a Yamux stream. Used from its executor's thread only.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes (at least one), or 0 at the end of the stream.
  virtual Task<size_t> ReadSome(std::span<uint8_t> buf) = 0;
  virtual Task<void> Write(ByteView data) = 0;
  // Writes the pieces in order as one unit; layers that frame or encrypt avoid
  // joining them first.
  virtual Task<void> WriteV(std::span<const ByteView> parts);
  // Layers that hold received bytes in buffers of their own can lend them out
  // instead of copying: ReadView returns some bytes (empty at the end of the
  // stream), valid until the next read of any kind.
  virtual bool CanLendViews() const { return false; }
  virtual Task<ByteView> ReadView();
  // Half-close: the peer reads the end of the stream; reading goes on.
  virtual Task<void> CloseWrite() = 0;
  // Ends the stream at once in both directions; pending operations fail. Idempotent.
  virtual void Close() = 0;
};

// Reads through a buffer so that a layer can look at whole messages and leave
// the bytes that follow them (a pipelined proposal, the first application data)
// for the next layer, which reads through the same object.
class BufferedStream : public ByteStream {
 public:
  explicit BufferedStream(ByteStream& inner) : inner(&inner) {}
  explicit BufferedStream(std::unique_ptr<ByteStream> owned) : inner(owned.get()), owner(std::move(owned)) {}
  Task<size_t> ReadSome(std::span<uint8_t> buf) override;
  Task<void> Write(ByteView data) override { return inner->Write(data); }
  Task<void> WriteV(std::span<const ByteView> parts) override { return inner->WriteV(parts); }
  bool CanLendViews() const override { return inner->CanLendViews(); }
  Task<ByteView> ReadView() override;
  Task<void> CloseWrite() override { return inner->CloseWrite(); }
  void Close() override { inner->Close(); }

  // Exactly n bytes; fails on an early end of the stream.
  Task<Bytes> ReadExact(size_t n);
  // One multiformats uvarint.
  Task<uint64_t> ReadUvarint();
  // A uvarint length prefix (at most maxLen) followed by that many bytes.
  Task<Bytes> ReadLengthPrefixed(size_t maxLen);
  size_t Buffered() const { return buf.size() - pos; }

 private:
  Task<bool> fill();  // false at the end of the stream
  ByteStream* inner;
  std::unique_ptr<ByteStream> owner;
  Bytes buf;
  size_t pos = 0;
};

// A condition variable for one io thread: waiters check their condition, then
// Wait(); Notify() wakes every waiter, which checks again. Wait() throws when the
// awaiting operation was cancelled.
class Signal {
 public:
  explicit Signal(const Executor& ex);
  Task<void> Wait();
  void Notify() { timer.cancel(); }

 private:
  asio::steady_timer timer;
};

// Calls onExpire on the io thread once `after` has passed, unless the watchdog was
// destroyed first. Bounds an operation by closing what it waits on (a socket, a
// stream), so that the operation fails by itself.
class Watchdog {
 public:
  Watchdog(const Executor& ex, base::Duration after, std::function<void()> onExpire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool Fired() const { return state->fired; }

 private:
  struct State {
    bool fired = false;
    bool disarmed = false;
    std::function<void()> fn;
  };
  std::shared_ptr<State> state;
  asio::steady_timer timer;
};

// Throws a Cancelled error if the current coroutine's operation was cancelled.
Task<void> CheckCancelled();

// Runs a coroutine on `ex` from a thread that is not the executor's and blocks
// until it ends. Cancelling `ctx`, or reaching `deadline`, cancels the coroutine
// (its pending waits fail) and the call returns Cancelled or DeadlineExceeded.
template <class T>
base::Result<T> RunBlocking(const Executor& ex, const base::Context& ctx,
                            std::optional<base::TimePoint> deadline,
                            std::function<Task<T>()> fn);

namespace detail {
struct BlockingCancel {
  explicit BlockingCancel(const Executor& ex) : timer(ex) {}
  asio::cancellation_signal signal;
  asio::steady_timer timer;
  bool deadlineHit = false;
  bool ctxHit = false;
  bool done = false;
  void emit() {
    if (!done) signal.emit(asio::cancellation_type::terminal);
  }
};
base::Error CancelError(const BlockingCancel& c, const base::Context& ctx, std::exception_ptr e);
}  // namespace detail

template <class T>
base::Result<T> RunBlocking(const Executor& ex, const base::Context& ctx,
                            std::optional<base::TimePoint> deadline,
                            std::function<Task<T>()> fn) {
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  if (deadline && *deadline <= base::Clock::now())
    return base::Fail("i/o deadline reached", base::Kind::DeadlineExceeded);
  auto cancel = std::make_shared<detail::BlockingCancel>(ex);
  std::promise<base::Result<T>> promise;
  auto future = promise.get_future();
  auto started = [cancel, deadline, fn = std::move(fn)]() -> Task<T> {
    if (deadline) {
      cancel->timer.expires_at(*deadline);
      cancel->timer.async_wait([cancel](const boost::system::error_code& ec) {
        if (ec) return;
        cancel->deadlineHit = true;
        cancel->emit();
      });
    }
    co_return co_await fn();
  };
  auto finish = [cancel, &ctx, p = std::move(promise)](std::exception_ptr e, auto... value) mutable {
    cancel->done = true;
    cancel->timer.cancel();
    if (e) {
      p.set_value(base::Fail(detail::CancelError(*cancel, ctx, e)));
    } else if constexpr (sizeof...(value) == 0) {
      p.set_value(base::Result<T>());
    } else {
      p.set_value(base::Result<T>(std::move(value)...));
    }
  };
  asio::co_spawn(ex, std::move(started),
                 asio::bind_cancellation_slot(cancel->signal.slot(), std::move(finish)));
  auto link = ctx.OnDone([ex, cancel] {
    asio::post(ex, [cancel] {
      cancel->ctxHit = true;
      cancel->emit();
    });
  });
  auto result = future.get();
  link.reset();
  return result;
}

}  // namespace velkaris::libp2p
