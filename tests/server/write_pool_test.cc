// The write pool of parley-roomd: how many helpers a batch wakes, and that
// every job of a batch is sent once with its own result, batch after batch
// of sizes that wake none, some or all of the helpers.
#include "server/write_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace parley {
namespace roomd {
namespace {

TEST(WritePoolTest, HelpersGrowWithTheBatchUpToThePool) {
  constexpr size_t k = WritePool::kJobsPerThread;
  const struct {
    size_t threads;
    size_t jobs;
    size_t helpers;
  } kCases[] = {
      {3, 0, 0},         {3, 1, 0},       {3, 2 * k - 1, 0}, {3, 2 * k, 1},
      {3, 3 * k - 1, 1}, {3, 3 * k, 2},   {3, 4 * k, 3},     {3, 100 * k, 3},
      {1, 100 * k, 1},   {0, 100 * k, 0},
  };
  for (const auto& c : kCases) {
    WritePool pool(c.threads);
    EXPECT_EQ(pool.HelpersFor(c.jobs), c.helpers)
        << c.threads << " threads, " << c.jobs << " jobs";
  }
}

// Socket pairs whose first ends the jobs write; the second ends tell what
// arrived.
class SocketPairs {
 public:
  explicit SocketPairs(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
      pairs_.push_back({fds[0], fds[1]});
    }
  }
  ~SocketPairs() {
    for (const auto& p : pairs_) {
      close(p.first);
      close(p.second);
    }
  }
  int writer(size_t i) const { return pairs_[i].first; }
  // Everything that arrived at pair i so far.
  std::string Received(size_t i) const {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(pairs_[i].second, buffer, sizeof(buffer), 0)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  std::vector<std::pair<int, int>> pairs_;
};

TEST(WritePoolTest, EveryJobIsSentOnceWithItsOwnResult) {
  constexpr size_t k = WritePool::kJobsPerThread;
  // Sizes that run on the caller alone, wake one helper, and wake all.
  const std::vector<size_t> sizes = {1, k, 2 * k, 3 * k + 5, 7 * k};
  WritePool pool(3);
  SocketPairs pairs(7 * k);
  // A socket that takes nothing more, and a descriptor that is closed.
  SocketPairs full(1);
  const std::string filler(4096, 'f');
  while (send(full.writer(0), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  const int closed_fd = dup(pairs.writer(0));
  close(closed_fd);

  // Batches of changing sizes one after another: a helper that joined a
  // batch late, or ran a job of the one before, shows as a payload twice.
  for (int round = 0; round < 60; ++round) {
    const size_t n = sizes[round % sizes.size()];
    std::vector<std::string> payloads(n);
    std::vector<WritePool::Job> jobs(n);
    for (size_t i = 0; i < n; ++i) {
      payloads[i] =
          "round " + std::to_string(round) + " job " + std::to_string(i) + ";";
      jobs[i].fd = pairs.writer(i);
      jobs[i].data = payloads[i].data();
      jobs[i].size = payloads[i].size();
    }
    // The failures sit among the others, where a helper may take them.
    const bool with_failures = n > 2;
    if (with_failures) {
      jobs[n / 2].fd = full.writer(0);
      jobs[n - 1].fd = closed_fd;
    }
    pool.Run(&jobs);
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", job " +
                   std::to_string(i) + " of " + std::to_string(n));
      if (with_failures && i == n / 2) {
        EXPECT_EQ(jobs[i].sent, -1);
        EXPECT_TRUE(jobs[i].error == EAGAIN || jobs[i].error == EWOULDBLOCK);
      } else if (with_failures && i == n - 1) {
        EXPECT_EQ(jobs[i].sent, -1);
        EXPECT_EQ(jobs[i].error, EBADF);
      } else {
        EXPECT_EQ(jobs[i].sent, static_cast<ssize_t>(payloads[i].size()));
        EXPECT_EQ(jobs[i].error, 0);
        EXPECT_EQ(pairs.Received(i), payloads[i]);
      }
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace roomd
}  // namespace parley
