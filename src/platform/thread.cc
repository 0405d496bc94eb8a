/*
 * Start hands a heap-allocated body to a pthread whose entry, runBody, frees it after the run; the
 * joinable flag travels with moves, so only one handle joins a thread.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>
#include <utility>

namespace velt::platform {
namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(
      static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

base::Result<Thread> Thread::Start(std::function<void()> body,
                                   std::size_t stackSize) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, runBody, owned.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number rather than setting errno; on this path `owned` still
  // frees the body.
  if (rc != 0) return base::Error::FromErrno("start thread", rc);
  owned.release();  // the thread owns its body now
  return Thread(id);
}

Thread::Thread(Thread&& other) noexcept
    : id(other.id), joinable(std::exchange(other.joinable, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, since overwriting its id first would leave it unjoined.
    Join();
    id = other.id;
    joinable = std::exchange(other.joinable, false);
  }
  return *this;
}

void Thread::Join() {
  if (joinable) pthread_join(id, nullptr);
  joinable = false;
}

}  // namespace velt::platform
