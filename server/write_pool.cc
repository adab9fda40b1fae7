#include "server/write_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace parley {
namespace roomd {
namespace {

// Jobs claimed at once: few enough to share a batch out evenly, enough to
// keep the counter from being contended.
constexpr size_t kJobsPerClaim = 8;

}  // namespace

WritePool::WritePool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Work(); });
  }
}

WritePool::~WritePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WritePool::Perform(Job* job) {
  ssize_t sent;
  do {
    sent = ::send(job->fd, job->data, job->size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  job->sent = sent;
  job->error = sent < 0 ? errno : 0;
}

void WritePool::Drain(std::vector<Job>* jobs) {
  for (;;) {
    const size_t first = next_.fetch_add(kJobsPerClaim);
    if (first >= jobs->size()) return;
    const size_t end = std::min(jobs->size(), first + kJobsPerClaim);
    for (size_t i = first; i < end; ++i) Perform(&(*jobs)[i]);
  }
}

size_t WritePool::HelpersFor(size_t jobs) const {
  const size_t shares = jobs / kJobsPerThread;  // whole shares of the batch
  return shares < 2 ? 0 : std::min(threads_.size(), shares - 1);
}

void WritePool::Run(std::vector<Job>* jobs) {
  const size_t helpers = HelpersFor(jobs->size());
  if (helpers == 0) {
    for (Job& job : *jobs) Perform(&job);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_ = jobs;
    next_.store(0);
    wanted_ = helpers;
    joined_ = 0;
    ++generation_;
  }
  // Only as many helpers as the batch wants are woken; one that is not
  // asleep yet joins when it comes to wait.
  if (helpers == threads_.size()) {
    start_.notify_all();
  } else {
    for (size_t i = 0; i < helpers; ++i) start_.notify_one();
  }
  Drain(jobs);
  std::unique_lock<std::mutex> lock(mutex_);
  wanted_ = joined_;
  // The helpers' results are visible once each has left under the mutex.
  done_.wait(lock, [this] { return busy_ == 0; });
  jobs_ = nullptr;
}

void WritePool::Work() {
  uint64_t seen = 0;
  for (;;) {
    std::vector<Job>* jobs;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] {
        return stopping_ || (generation_ != seen && joined_ < wanted_);
      });
      if (stopping_) return;
      seen = generation_;
      ++joined_;
      ++busy_;
      jobs = jobs_;
    }
    Drain(jobs);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace roomd
}  // namespace parley
