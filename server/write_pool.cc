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

void WritePool::Run(std::vector<Job>* jobs) {
  if (threads_.empty()) {
    for (Job& job : *jobs) Perform(&job);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_ = jobs;
    next_.store(0);
    busy_ = threads_.size();
    ++generation_;
  }
  start_.notify_all();
  Drain(jobs);
  std::unique_lock<std::mutex> lock(mutex_);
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
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      jobs = jobs_;
    }
    Drain(jobs);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace roomd
}  // namespace parley
