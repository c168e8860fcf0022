#pragma once
// A scripted IMAP server on loopback for the exchanges a real server will not produce on demand. It accepts one
// connection and plays its script line by line:
//   "S: text"   sends text + CRLF; "$" at the start stands for the tag of the last client command. The text goes
//               out in one write, so a text holding CRLF puts several lines in one segment (bytes that must
//               arrive together with an answer)
//   "C: text"   expects a client command line whose part after the tag equals text (the tag is remembered)
//   "R: text"   expects a raw client line equal to text (continuation answers, DONE)
//   "A: prefix" expects a client command line (after the tag) beginning with prefix and ending in a literal
//               {N} or {N+}; answers "+ go" for a synchronising one, then takes the N literal bytes (kept, see
//               literals()) and the end of the command line
//   "L: a|b"    sends a + "{N}" CRLF + the last literal taken + b + CRLF: the appended bytes served back
//   "HANG"      stops answering and keeps the connection open until the client closes it
//   "CLOSE"     closes the connection
// A line that does not match is recorded in mismatch() and ends the script with a close.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimlet::testing {

class ScriptedImapServer {
 public:
  explicit ScriptedImapServer(std::vector<std::string> script);
  ~ScriptedImapServer();
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every line the client sent, in order, without CRLF.
  std::vector<std::string> received() const;
  // Waits (real time, bounded) until the client has sent at least `count` lines.
  bool received_at_least(std::size_t count, int wait_ms = 10000) const;
  std::string mismatch() const;
  // The literals taken by "A:" lines, in order.
  std::vector<std::string> literals() const;
  // Waits (real time, bounded) until the script has ended and the connection is closed.
  bool finished(int wait_ms = 10000) const;

 private:
  void play();
  bool read_line(std::string& line);
  bool read_bytes(std::size_t count, std::string& out);

  std::vector<std::string> script_;
  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::uint16_t port_ = 0;
  std::string buffer_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::string> literals_;
  std::string mismatch_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace brimlet::testing
