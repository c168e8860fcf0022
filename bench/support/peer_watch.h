#pragma once
// Servers a benchmark starts (Dovecot, aiosmtpd) daemonize: they are not its children, and nothing ends them when
// the benchmark is killed (a time limit's SIGKILL, Ctrl-C, a crash). A PeerWatch is a small process of its own
// session, started before the server, that waits on a pipe only the benchmark holds. However the benchmark ends,
// the kernel closes that pipe, and the watch runs the stop command: the next run finds its ports free.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brimlet::bench {

class PeerWatch {
 public:
  // Starts the watch; `stop_command` (a shell command) runs once this process has ended or the watch is dropped.
  explicit PeerWatch(const std::string& stop_command) {
    int fds[2];
    // Close-on-exec: a server started through a shell must not inherit the write end, or the pipe would stay open
    // as long as the server runs and the watch would never fire.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
    const char* argv[] = {"/bin/sh", "-c", stop_command.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid == 0) {
      // A session of its own: a time limit that kills the benchmark's whole process group leaves the watch alive.
      ::setsid();
      ::close(fds[1]);
      // Holding the benchmark's output open would keep a pipeline reading it (tee, CTest) waiting for the watch.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // Nothing else of the benchmark's stays open here: a pipe to a reference client held by the watch would keep
      // that client waiting for input after the benchmark is gone.
      if (fds[0] != 3) {
        ::dup2(fds[0], 3);
        ::close(fds[0]);
      }
      ::close_range(4, ~0U, 0);
      char byte;
      while (::read(3, &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(3);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[0]);
    write_end_ = fds[1];
    pid_ = pid;
  }
  // Runs the stop command now and waits for it.
  ~PeerWatch() {
    if (write_end_ >= 0) ::close(write_end_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  bool watching() const { return pid_ > 0; }

 private:
  int write_end_ = -1;
  pid_t pid_ = -1;
};

}  // namespace brimlet::bench
