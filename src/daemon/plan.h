#pragma once
// What the daemon's loop intends and has under way: the settled paths that
// wait for a worker, the steps handed out, the paths in flight (from their
// dispatch until their last task ended), those a catch-up found meanwhile,
// the touched files waiting to be read, and the count of the start's
// catch-up. The loop asks it for work and tells it what ended; it hands
// back decisions and never calls the loop.
//
// Its rules: a path in flight is not sent twice at once; a catch-up's path
// that is in flight is looked at again when its last task has ended; the
// start's count comes once its last check is back, once; a stop drops the
// checks not yet begun.
//
// A value of the loop: no clock, no I/O, no lock.

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "record/delivery_record.h"

namespace velt::daemon {

class Plan {
 public:
  // A touched file that a catch-up found (its TouchedFile with a row), to be
  // read on a worker.
  struct TouchedFile {
    std::string Path;
    record::Row Row;       // with the file's times, written when it is the same
    bool OfStart = false;  // found by the start's catch-up
  };

  // What a catch-up's find comes to.
  enum class Found {
    Send,       // to the debouncer, as if written
    LookAgain,  // in flight: looked at again when its last task has ended
  };

  // What the loop does with a check that came back.
  struct CheckEnd {
    // The path's last task ended, and a catch-up found it meanwhile: send
    // it when the file is no longer as the check's row says.
    bool LookAgain = false;
    // The file was the same: the check's row is to be written.
    bool KeepRow = false;
    // The file changed: a catch-up's find, as Found says.
    std::optional<Found> Send;
    // The start's catch-up is over with this check: how many it sent.
    std::optional<int> StartSent;
  };

  // A settled path that routing accepted: it waits for a worker, in order.
  void Settled(std::string path);
  // The next settled path to make a task of, while fewer than `ahead`
  // steps are out; it counts as a step out.
  std::optional<std::string> NextTask(int ahead);
  // A step of a task went to a worker (a pause's end), or came back.
  void StepOut() { ++stepsOut; }
  void StepBack() { --stepsOut; }
  // A task of `path` ended: whether it was the path's last and a catch-up
  // found the path meanwhile, so that the file is to be looked at again.
  bool TaskEnded(const std::string& path);

  // A waiting file's offer for `path` may go: it is not in flight, and is
  // from now on. False: under way, not offered now.
  bool TakeOffer(const std::string& path);

  // A catch-up found `path` changed.
  Found CatchUpSend(const std::string& path);
  // A catch-up found `path` touched: its content is to be read (true; it is
  // in flight from now on), or it is in flight and looked at again later.
  bool CatchUpCheck(const std::string& path, record::Row row);
  // The next check to read, while fewer than `maxOut` are being read; it
  // counts as out until CheckEnded. (A stopping loop reads none: it ends
  // each at once as dropped.)
  std::optional<TouchedFile> NextCheck(int maxOut);
  // A check came back: `same` (the content is what the row says), or
  // `dropped` (not read), as the loop saw it while `stopping` or not.
  CheckEnd CheckEnded(const TouchedFile& check, bool same, bool dropped,
                      bool stopping);

  // The start's catch-up has been handed on whole, and sent `sent` files
  // at once: its count, when no check of it is out.
  std::optional<int> Started(int sent);

  // Whether nothing is in flight: a stopping loop may end.
  bool Idle() const { return inFlight.empty(); }

 private:
  friend class PlanTest;

  // The start's count, once it is over and only once.
  std::optional<int> startOver();

  std::deque<std::string> settled;
  int stepsOut = 0;
  // Each path in flight with how many tasks it has.
  std::unordered_map<std::string, int> inFlight;
  std::unordered_set<std::string> lookAgain;
  std::deque<TouchedFile> checks;
  int checksOut = 0;
  bool started = false;
  bool startReported = false;
  int startChecks = 0;
  int startSent = 0;
};

}  // namespace velt::daemon
