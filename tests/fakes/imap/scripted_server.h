#pragma once
// A scripted IMAP server on loopback for the exchanges a real server will not produce on demand. In its first form
// it accepts one connection and plays its script line by line:
//   "S: text"   sends text + CRLF; "$" at the start stands for the tag of the last client command. The text goes
//               out in one write, so a text holding CRLF puts several lines in one segment (bytes that must
//               arrive together with an answer)
//   "C: text"   expects a client command line whose part after the tag equals text (the tag is remembered)
//   "R: text"   expects a raw client line equal to text (continuation answers, DONE)
//   "A: prefix" expects a client command line (after the tag) beginning with prefix and ending in a literal
//               {N} or {N+}; answers "+ go" for a synchronising one, then takes the N literal bytes (kept, see
//               literals()) and the end of the command line
//   "L: a|b"    sends a + "{N}" CRLF + the last literal taken + b + CRLF: the appended bytes served back
//   "PAUSE ms"  waits that many milliseconds before the next step (a server slow to answer, while a test
//               changes something on the client's side meanwhile)
//   "HANG"      stops answering and keeps the connection open until the client closes it
// Hostile answers, generated as they are sent (nothing large is built in memory); "$" stands for the tag as above:
//   "FLOOD: text"              sends text + CRLF again and again until the client closes
//   "REPEAT: n|text"           sends n lines of text, "%i%" in it counting 1..n
//   "LITERALS: n|size|head|tail" sends head, then n times " BODY[<i>] {size}" CRLF and size bytes, then tail + CRLF:
//                              one response of n literals
//   "STALL: head|size"         sends head + "{size}" CRLF and half the literal, then goes silent as HANG
// In "S:" text, "%seq%" becomes a number one higher at each line that holds it, across connections (a UIDVALIDITY
// that changes at every SELECT).
//   "CLOSE"     closes the connection
//   "SERVE"     answers every further command by the rules (second form only), until the client closes
// A line that does not match is recorded in mismatch() and ends the script with a close.
//
// In its second form it serves many connections at once, each on its own thread: the n-th connection it admits
// plays scripts[n] (or `rest` past the list), and while `max_open` admitted connections are open a new one plays
// `refusal` instead, as a server at its connection limit does. A script usually logs in and then says "SERVE":
// from there each command is answered by the first rule whose command is a prefix of it (the part after the tag).
// A rule with `uses` > 0 is dropped once it has answered that often. A command no rule answers is a mismatch and gets
// "BAD". Rules are shared by every connection, so a folder misbehaves the same whichever session carries it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimlet::testing {

class ScriptedImapServer {
 public:
  struct Rule {
    std::string command;              // a prefix of the command after its tag
    std::vector<std::string> answer;  // "S: ..." lines, "PAUSE ms", "HANG" or "CLOSE"
    int uses = 0;                     // 0: answers for ever
    std::string mailbox;              // when set, answers only on a connection whose last SELECT or EXAMINE
                                      // named this mailbox (one folder misbehaves, the others do not)
  };
  struct Connections {
    std::vector<std::vector<std::string>> scripts;
    std::vector<std::string> rest;
    std::size_t max_open = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> refusal;
    std::vector<Rule> rules;
  };

  explicit ScriptedImapServer(std::vector<std::string> script);
  explicit ScriptedImapServer(Connections connections);
  ~ScriptedImapServer();
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every line the clients sent, in order, without CRLF.
  std::vector<std::string> received() const;
  // Waits (real time, bounded) until the clients have sent at least `count` lines.
  bool received_at_least(std::size_t count, int wait_ms = 10000) const;
  std::string mismatch() const;
  // The literals taken by "A:" lines, in order.
  std::vector<std::string> literals() const;
  // Waits (real time, bounded) until every script has ended and its connection is closed.
  bool finished(int wait_ms = 10000) const;

  // Second form: what happened, in order: "#n open", "#n refused", "#n> line" (a client line), "#n closed"; n
  // counts every accepted connection from 1, refused ones included.
  std::vector<std::string> events() const;
  std::size_t open_connections() const;
  std::size_t refused_connections() const;
  // The most admitted connections that were open at one time.
  std::size_t peak_open() const;
  // Connections accepted from now on are refused while this many admitted ones are open.
  void set_max_open(std::size_t count);
  // Rules that go before the others from the next command on (a server that turns hostile once a client knows it).
  void prepend_rules(std::vector<Rule> rules);
  // Waits (real time, bounded) until `pred(events())` holds.
  template <typename Pred>
  bool wait_for(Pred pred, int wait_ms = 10000) const;

 private:
  struct Conn;
  void accept_loop();
  void serve_connection(std::shared_ptr<Conn> conn, std::vector<std::string> script, bool admitted);
  void play(Conn& conn, const std::vector<std::string>& script);
  void serve_rules(Conn& conn);
  bool send_text(Conn& conn, std::string text);
  bool send_all(Conn& conn, std::string_view bytes);
  // Plays a hostile step; false when the connection is done with (the client left, or the step hangs).
  bool play_generated(Conn& conn, const std::string& step);
  static bool is_generated(const std::string& step);
  bool read_line(Conn& conn, std::string& line);
  bool read_bytes(Conn& conn, std::size_t count, std::string& out);
  void fail(std::string why);
  void note_hang_ups();  // under mutex_
  bool wait_until(int wait_ms, const std::function<bool()>& done) const;

  Connections connections_;
  std::atomic<bool> many_{false};
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::list<std::thread> threads_;
  std::vector<std::string> received_;
  std::vector<std::string> literals_;
  std::vector<std::string> events_;
  std::string mismatch_;
  std::size_t accepted_ = 0;
  std::size_t admitted_ = 0;
  std::size_t open_ = 0;
  std::size_t peak_open_ = 0;
  std::size_t refused_ = 0;
  std::size_t running_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> first_done_{false};
  std::thread acceptor_;
};

template <typename Pred>
bool ScriptedImapServer::wait_for(Pred pred, int wait_ms) const {
  return wait_until(wait_ms, [&] { return pred(events()); });
}

}  // namespace brimlet::testing
