// SPDX-License-Identifier: Apache-2.0
// A fixed set of database connections shared by the request threads: a
// caller waits for a free one, for a bounded time, and hands it back when its
// lease ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

// How long a request waits for a connection before it is answered 503: a
// database that has stopped answering holds every connection, and a request
// must not wait for it for ever.
inline constexpr auto kCheckoutWait = std::chrono::seconds(5);

template <class Conn>
class Pool {
 public:
  // One connection taken from the pool, back in it when this goes; empty
  // (false) when none came free in time.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Conn> conn) : pool_(&pool), conn_(std::move(conn)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (conn_) pool_->checkin(std::move(conn_));
    }
    explicit operator bool() const { return conn_ != nullptr; }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  explicit Pool(std::chrono::milliseconds wait = kCheckoutWait) : wait_(wait) {}

  void add(std::unique_ptr<Conn> conn) { checkin(std::move(conn)); }

  Lease checkout() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait_, [&] { return !free_.empty(); })) return Lease(*this, nullptr);
    auto c = std::move(free_.back());
    free_.pop_back();
    return Lease(*this, std::move(c));
  }

  // The error of an empty lease.
  Error busy() const {
    return Error("no database connection came free within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait_).count()) + " s");
  }

 private:
  void checkin(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lk(mu_);
      free_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> free_;
};
