// WritePool: writes the output of many connections in parallel at the end
// of a turn of the event loop. The loop thread hands over a batch and waits
// until every write of it is done (fork and join), so a connection's buffer
// and socket are never used by two threads at once, and the rules, the
// rooms and every Asio object stay on the one loop thread. The kernel's
// work for a loopback or network send (most of the service's time under
// load) is what spreads over the cores.
#ifndef PARLEY_SERVER_WRITE_POOL_H_
#define PARLEY_SERVER_WRITE_POOL_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace parley {
namespace roomd {

class WritePool {
 public:
  // One non-blocking send of `size` bytes at `data` on socket `fd`; `sent`
  // is set to the bytes taken, or -1 with `error` (an errno value).
  struct Job {
    int fd = -1;
    const char* data = nullptr;
    size_t size = 0;
    ssize_t sent = 0;
    int error = 0;
  };

  // Starts `threads` helper threads (0: every batch runs on the caller).
  explicit WritePool(size_t threads);
  // Ends the helper threads. Not during Run.
  ~WritePool();
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  size_t threads() const { return threads_.size(); }

  // Each thread of a batch, the caller's included, gets at least this many
  // jobs. Waking a helper costs its wake-up and its sleep again, a few
  // sends' worth of CPU: a batch of 50 spread over four threads cost about
  // 8 % more CPU per event than on the caller alone.
  static constexpr size_t kJobsPerThread = 64;
  // Helpers a batch of `jobs` wakes: none below 2 * kJobsPerThread, then
  // one more per kJobsPerThread, at most threads(). Any thread.
  size_t HelpersFor(size_t jobs) const;

  // Runs every job of `jobs`, on HelpersFor(jobs->size()) helpers and on
  // the calling thread, and returns when all are done. Called by one thread
  // at a time (the loop).
  void Run(std::vector<Job>* jobs);

  // The send of one job; any thread.
  static void Perform(Job* job);

 private:
  void Work();
  // Claims and performs jobs of the current batch until none is left.
  void Drain(std::vector<Job>* jobs);

  std::mutex mutex_;
  std::condition_variable start_;     // a batch is there, or stopping
  std::condition_variable done_;      // the last helper left the batch
  std::vector<Job>* jobs_ = nullptr;  // guarded by mutex_: current batch
  uint64_t generation_ = 0;           // guarded by mutex_: batches started
  // Guarded by mutex_: helpers the current batch wants and those that
  // joined it. Run sets wanted_ to joined_ once its own share is done, so a
  // helper woken late stays out of a batch that is ending.
  size_t wanted_ = 0;
  size_t joined_ = 0;
  size_t busy_ = 0;        // guarded by mutex_: helpers in the current batch
  bool stopping_ = false;  // guarded by mutex_
  // Next job index of the current batch to claim; reset by Run under
  // mutex_ before a batch is published, then claimed by fetch_add.
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;  // set in the constructor only
};

}  // namespace roomd
}  // namespace parley

#endif  // PARLEY_SERVER_WRITE_POOL_H_
