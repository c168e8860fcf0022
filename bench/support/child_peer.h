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
