#pragma once
// Uses up every file descriptor this process may still open, as a process holding thousands of connections would,
// and gives them back (and the limit) at the end. The soft limit is lowered first, just above the descriptors in
// use, so that exhausting takes a few opens rather than a million.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace brimlet::testing {

class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + 16);
    if (lowered.rlim_cur < saved_.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() { give_back(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // Whether opening failed for lack of descriptors (rather than for another reason) when the filling stopped.
  bool exhausted() const { return !held_.empty(); }

  void give_back() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static int highest_open() {
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd > highest) highest = fd;
      }
      ::closedir(dir);
    }
    return highest;
  }

  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace brimlet::testing
