/*
 * Adapts the platform's notifier to the interface the daemon's loop reads from: a factory creates
 * the notifier, then hands it to a wrapper that owns it and forwards each call, adding no state or
 * locking of its own.
 */
#include "daemon/watcher.h"

#include <utility>

namespace velt::daemon {
namespace {

class NotifierWatcher : public Watcher {
 public:
  explicit NotifierWatcher(std::unique_ptr<platform::Notifier> notifier)
      : notifier(std::move(notifier)) {}
  base::Error Add(const std::string& dir) override {
    return notifier->Add(dir);
  }
  int Fd() const override { return notifier->Fd(); }
  bool ReadPending(const platform::Notifier::EventHandler& onEvent,
                   const platform::Notifier::ErrorHandler& onError) override {
    // The notifier also takes a predicate that the Watcher interface lacks; it is fixed to true
    // here, so the loop cannot vary it.
    return notifier->ReadPending(onEvent, onError, [] { return true; });
  }
  bool Filling() const override { return notifier->Filling(); }
  std::vector<std::string> TakeDropped() override {
    return notifier->TakeDropped();
  }
  bool TakeOverflow() override { return notifier->TakeOverflow(); }

 private:
  const std::unique_ptr<platform::Notifier> notifier;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> NewNotifierWatcher() {
  base::Result<std::unique_ptr<platform::Notifier>> notifier =
      platform::Notifier::Create();
  // Must come before the dereference below: when Create fails there is no notifier to move, and
  // the caller gets its error.
  if (!notifier) return notifier.error();
  return std::unique_ptr<Watcher>(
      std::make_unique<NotifierWatcher>(std::move(*notifier)));
}

}  // namespace velt::daemon
