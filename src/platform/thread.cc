#include "platform/thread.h"

#include <pthread.h>

#include <memory>

namespace velt::platform {
namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(
      static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

base::Error StartDetached(std::function<void()> body, std::size_t stackSize) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, runBody, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::Error::FromErrno("start thread", rc);
  owned.release();  // the thread owns its body now
  return {};
}

}  // namespace velt::platform
