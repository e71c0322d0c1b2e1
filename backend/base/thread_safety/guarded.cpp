// Compiled by clang with -Wthread-safety -Werror: must pass. With -DTOUCH_UNLOCKED it must not.
#include "base/mutex.h"

class Counter {
 public:
  void add() {
    base::MutexLock lock(mu_);
    ++n_;
    ready_.notify_all();
  }
  int waitForOne() {
    base::MutexLock lock(mu_);
    // The predicate reads n_, so it is marked REQUIRES(mu_) for the analysis; wait is handed mu_
    // while lock holds it.
    ready_.wait(mu_, [&]() REQUIRES(mu_) { return n_ > 0; });
    return n_;
  }
  bool tryAdd() {
    if (!mu_.try_lock()) return false;
    // adopt_lock takes over the lock that try_lock already acquired, so the guard releases it
    // without locking a second time.
    base::MutexLock lock(mu_, std::adopt_lock);
    ++n_;
    return true;
  }
  bool waitForOneOrStop(std::stop_token stop) {
    base::MutexLock lock(mu_);
    return stopReady_.wait(mu_, stop, [&]() REQUIRES(mu_) { return n_ > 0; });
  }
#ifdef TOUCH_UNLOCKED
  int peek() { return n_; }
#endif

 private:
  base::Mutex mu_;
  base::CondVar ready_;
  base::StopCondVar stopReady_;
  int n_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.add();
  return c.waitForOne() == 1 && c.waitForOneOrStop({}) ? 0 : 1;
}
