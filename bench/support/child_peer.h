#pragma once
// What the benchmarks that measure beside a Python reference client share: shell helpers for starting the mail
// peers, and the reference client as a child process driven line by line through two pipes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::bench {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline int run_command(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

// A Dovecot of the benchmark's own, started the way the test fixture starts it, in a fresh folder under /tmp, on
// BRIMLET_BENCH_IMAP_PORT (or the given default) and the next port (implicit TLS); stopped and removed with the
// object.
class OwnDovecot {
 public:
  OwnDovecot(std::string source_dir, int default_port) : source_(std::move(source_dir)) {
    const char* port_env = std::getenv("BRIMLET_BENCH_IMAP_PORT");
    plain_port = port_env ? std::atoi(port_env) : default_port;
    tls_port = plain_port + 1;
  }
  OwnDovecot(const OwnDovecot&) = delete;
  OwnDovecot& operator=(const OwnDovecot&) = delete;

  // Says why on standard error when it fails.
  bool start() {
    char work_template[] = "/tmp/bench-imap-XXXXXX";
    if (!::mkdtemp(work_template)) {
      std::perror("mkdtemp");
      return false;
    }
    work_ = work_template;
    const std::string start = "IMAP_PORT=" + std::to_string(plain_port) + " IMAPS_PORT=" + std::to_string(tls_port) +
                              " " + source_ + "/tests/peers/start-imap.sh " + shell_quote(work_) + " >/dev/null";
    if (run_command(start) == 0) return true;
    std::fprintf(stderr, "could not start Dovecot (ports %d and %d)\n", plain_port, tls_port);
    return false;
  }
  const std::string& work() const { return work_; }

  ~OwnDovecot() {
    if (work_.empty()) return;
    run_command(source_ + "/tests/peers/stop-peers.sh " + shell_quote(work_) + " imap >/dev/null");
    run_command("rm -rf " + shell_quote(work_));
  }

  int plain_port = 0;
  int tls_port = 0;

 private:
  std::string source_;
  std::string work_;
};

// The child prints "ready" once set up; then every command line sent gets one answer line "<count> <seconds>".
class ChildPeer {
 public:
  ChildPeer() = default;
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  bool start(const std::vector<std::string>& argv) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[0]);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(from_child[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    char ready[16] = {};
    return in_ && out_ && std::fscanf(out_, "%15s", ready) == 1 && std::string(ready) == "ready";
  }

  // (count, seconds) of one command.
  std::optional<std::pair<std::size_t, double>> ask(const char* command) {
    std::fputs(command, in_);
    std::fputs("\n", in_);
    std::fflush(in_);
    std::size_t n = 0;
    double s = 0;
    if (std::fscanf(out_, "%zu %lf", &n, &s) != 2) return std::nullopt;
    return std::pair{n, s};
  }

  ~ChildPeer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace brimlet::bench
