#pragma once
// What the benchmarks against a reference client share: shell helpers for starting servers, and the reference
// client as a child process driven line by line through two pipes. It prints "ready" once set up, then answers
// every request line with one line "<messages> <seconds>", optionally followed by one more figure of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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

struct Round {
  std::size_t messages = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // this process, all threads (ours only)
  double extra = 0;        // the peer's optional third figure
};

inline double rate(const Round& r) { return r.seconds > 0 ? r.messages / r.seconds : 0.0; }

inline double best_rate(const std::vector<Round>& rounds) {
  double best = 0;
  for (const auto& r : rounds) best = std::max(best, rate(r));
  return best;
}

inline double median_rate(const std::vector<Round>& rounds) {
  std::vector<double> rates;
  for (const auto& r : rounds) rates.push_back(rate(r));
  std::sort(rates.begin(), rates.end());
  return rates.empty() ? 0.0 : rates[rates.size() / 2];
}

class LinePeer {
 public:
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
    char ready[64] = {};
    return in_ && out_ && std::fgets(ready, sizeof ready, out_) && std::string(ready).starts_with("ready");
  }

  // Sends one request line and reads its answer.
  std::optional<Round> ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
    char answer[256];
    if (!std::fgets(answer, sizeof answer, out_)) return std::nullopt;
    Round r;
    if (std::sscanf(answer, "%zu %lf %lf", &r.messages, &r.seconds, &r.extra) < 2) return std::nullopt;
    return r;
  }

  ~LinePeer() {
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
