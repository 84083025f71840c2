#pragma once
// Chan<T>: a bounded queue between threads, and Select over queues and contexts.
//
// Capacity N > 0 buffers up to N items; capacity 0 is a hand-off: Send waits until a
// receiver has taken the item. Every blocking operation also ends when the given Context
// ends. Close wakes everybody: later Sends fail, receivers drain what is buffered and then
// see the end. A Chan is a cheap shared handle; copies refer to the same queue.
// Thread-safe: any number of senders and receivers.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "framework/kit/context.h"
#include "framework/kit/mutex.h"

namespace tarnwell {

namespace detail {

// A wake-up point shared by one selecting thread and everything it waits on.
class Notifier {
 public:
  void Notify() {
    MutexLock lk(mu_);
    ++gen_;
    cv_.notify_all();
  }
  uint64_t Generation() {
    MutexLock lk(mu_);
    return gen_;
  }
  void WaitChange(uint64_t seen) {
    MutexLock lk(mu_);
    while (gen_ == seen) cv_.wait(lk.Native());
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ TARNWELL_GUARDED_BY(mu_) = 0;
};

}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // Blocks until the item is accepted (true), or the queue is closed or ctx ends (false;
  // the item is then dropped).
  bool Send(T v, const Context& ctx = Context()) const {
    State& s = *s_;
    auto reg = ctx.OnCancel([&s] { s.Wake(); });
    MutexLock lk(s.mu);
    if (s.closed || ctx.Done()) return false;
    if (s.senders.empty() && s.buf.size() < s.cap) {
      s.buf.push_back(std::move(v));
      s.Changed();
      return true;
    }
    Pending p{std::move(v)};
    s.senders.push_back(&p);
    s.Changed();
    while (!p.taken && !s.closed && !ctx.Done()) s.cv.wait(lk.Native());
    if (p.taken) return true;
    s.senders.erase(std::find(s.senders.begin(), s.senders.end(), &p));
    s.Changed();
    return false;
  }

  // Never blocks: true when the item was accepted at once.
  bool TrySend(T v) const {
    State& s = *s_;
    MutexLock lk(s.mu);
    if (s.closed || !s.senders.empty() || s.buf.size() >= s.cap + s.waiting_receivers) return false;
    s.buf.push_back(std::move(v));
    s.Changed();
    return true;
  }

  // Blocks until an item arrives (the item), or the queue is closed and drained or ctx
  // ends (nullopt).
  std::optional<T> Recv(const Context& ctx = Context()) const {
    State& s = *s_;
    auto reg = ctx.OnCancel([&s] { s.Wake(); });
    MutexLock lk(s.mu);
    for (;;) {
      if (auto v = s.Take()) return v;
      if (s.closed || ctx.Done()) return std::nullopt;
      ++s.waiting_receivers;
      s.cv.wait(lk.Native());
      --s.waiting_receivers;
    }
  }

  // Never blocks: the next item if one is ready.
  std::optional<T> TryRecv() const {
    State& s = *s_;
    MutexLock lk(s.mu);
    return s.Take();
  }

  // True once closed and drained: a receive would end at once without an item.
  bool Drained() const {
    State& s = *s_;
    MutexLock lk(s.mu);
    return s.closed && s.buf.empty() && s.senders.empty();
  }

  void Close() const {
    State& s = *s_;
    MutexLock lk(s.mu);
    s.closed = true;
    s.Changed();
  }

  bool Closed() const {
    State& s = *s_;
    MutexLock lk(s.mu);
    return s.closed;
  }

  size_t Len() const {
    State& s = *s_;
    MutexLock lk(s.mu);
    return s.buf.size();
  }

  bool operator==(const Chan& o) const { return s_ == o.s_; }

  // Select support: a notifier told about every change of the queue.
  void Watch(const std::shared_ptr<detail::Notifier>& n) const {
    State& s = *s_;
    MutexLock lk(s.mu);
    s.watchers.push_back(n);
  }
  void Unwatch(const std::shared_ptr<detail::Notifier>& n) const {
    State& s = *s_;
    MutexLock lk(s.mu);
    auto& w = s.watchers;
    w.erase(std::remove(w.begin(), w.end(), n), w.end());
  }

 private:
  struct Pending {
    T value;
    bool taken = false;
  };
  struct State {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    Mutex mu;
    std::condition_variable cv;
    std::deque<T> buf TARNWELL_GUARDED_BY(mu);
    std::deque<Pending*> senders TARNWELL_GUARDED_BY(mu);  // blocked senders, oldest first
    size_t waiting_receivers TARNWELL_GUARDED_BY(mu) = 0;
    bool closed TARNWELL_GUARDED_BY(mu) = false;
    std::vector<std::shared_ptr<detail::Notifier>> watchers TARNWELL_GUARDED_BY(mu);

    std::optional<T> Take() TARNWELL_REQUIRES(mu) {
      if (!buf.empty()) {
        std::optional<T> v(std::move(buf.front()));
        buf.pop_front();
        if (!senders.empty() && buf.size() < cap) {
          Pending* p = senders.front();
          senders.pop_front();
          buf.push_back(std::move(p->value));
          p->taken = true;
        }
        Changed();
        return v;
      }
      if (!senders.empty()) {
        Pending* p = senders.front();
        senders.pop_front();
        std::optional<T> v(std::move(p->value));
        p->taken = true;
        Changed();
        return v;
      }
      return std::nullopt;
    }
    void Changed() TARNWELL_REQUIRES(mu) {
      cv.notify_all();
      for (auto& w : watchers) w->Notify();
    }
    void Wake() {
      MutexLock lk(mu);
      Changed();
    }
  };

  std::shared_ptr<State> s_;
};

// Select: waits for whichever comes first of several queues and contexts.
//
//   int which = Select(ctx)
//                   .Recv(errors, [&](std::optional<Error> e) { ... })  // nullopt: closed
//                   .Done(other, [&] { ... })
//                   .Wait();   // index of the case that fired, or -1 when ctx ended first
//
// Cases are tried in the order given; the first ready one runs its handler (outside any
// lock) and Wait returns its index.
class Select {
 public:
  explicit Select(const Context& ctx) : ctx_(ctx) {}

  template <class T, class F>
  Select& Recv(const Chan<T>& ch, F&& handler) {
    cases_.push_back(Case{[ch, h = std::forward<F>(handler)]() mutable {
                            if (auto v = ch.TryRecv()) {
                              h(std::move(v));
                              return true;
                            }
                            if (ch.Drained()) {
                              h(std::optional<T>());
                              return true;
                            }
                            return false;
                          },
                          [ch](const std::shared_ptr<detail::Notifier>& n) { ch.Watch(n); },
                          [ch](const std::shared_ptr<detail::Notifier>& n) { ch.Unwatch(n); }});
    return *this;
  }

  template <class F>
  Select& Done(const Context& c, F&& handler) {
    contexts_.push_back(c);
    cases_.push_back(Case{[c, h = std::forward<F>(handler)]() mutable {
                            if (!c.Done()) return false;
                            h();
                            return true;
                          },
                          nullptr, nullptr});
    return *this;
  }

  int Wait() {
    auto n = std::make_shared<detail::Notifier>();
    for (auto& c : cases_)
      if (c.watch) c.watch(n);
    std::vector<CancelRegistration> regs;
    regs.push_back(ctx_.OnCancel([n] { n->Notify(); }));
    for (auto& c : contexts_) regs.push_back(c.OnCancel([n] { n->Notify(); }));
    int result = -1;
    for (;;) {
      uint64_t gen = n->Generation();
      bool fired = false;
      for (size_t i = 0; i < cases_.size() && !fired; ++i) {
        if (cases_[i].try_run()) {
          result = static_cast<int>(i);
          fired = true;
        }
      }
      if (fired || ctx_.Done()) break;
      n->WaitChange(gen);
    }
    regs.clear();
    for (auto& c : cases_)
      if (c.unwatch) c.unwatch(n);
    return result;
  }

 private:
  struct Case {
    std::function<bool()> try_run;
    std::function<void(const std::shared_ptr<detail::Notifier>&)> watch;
    std::function<void(const std::shared_ptr<detail::Notifier>&)> unwatch;
  };
  Context ctx_;
  std::vector<Context> contexts_;
  std::vector<Case> cases_;
};

}  // namespace tarnwell
