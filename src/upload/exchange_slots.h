#pragma once
// A fixed number of exchange slots: an upload attempt holds one while it
// talks to the server, so that a burst of thousands of files runs a few
// exchanges at a time instead of thousands of connections and buffers at
// once. A slot is held through a Hold, which gives it back when it goes, so
// no way out of an attempt can keep one. Any thread.

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velt::upload {

class ExchangeSlots {
 public:
  // One slot while it lives, or none when the wait for it was cancelled.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : slots(other.slots) { other.slots = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (slots != nullptr) slots->release();
    }
    explicit operator bool() const { return slots != nullptr; }

   private:
    friend class ExchangeSlots;
    explicit Hold(ExchangeSlots* slots) : slots(slots) {}
    ExchangeSlots* slots;
  };

  explicit ExchangeSlots(int count) : free(count) {}

  // Waits for a free slot; an empty Hold when `cancel` is requested first.
  Hold Acquire(std::stop_token cancel) {
    std::unique_lock lock(mu);
    if (!freed.wait(lock, cancel, [this] { return free > 0; })) {
      return Hold(nullptr);
    }
    --free;
    return Hold(this);
  }

 private:
  void release() {
    {
      std::scoped_lock lock(mu);
      ++free;
    }
    freed.notify_one();
  }

  std::mutex mu;
  std::condition_variable_any freed;
  int free;  // Guarded by mu
};

}  // namespace velt::upload
