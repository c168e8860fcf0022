/*
 * Plays an IMAP server on a loopback port from text steps and records what the client did. An
 * acceptor thread gives each connection its own thread, which runs play and, for a SERVE step,
 * serve_rules; both take lines through read_line, which records them. The mutex guards the record,
 * the counters, the rules and the connection list, and is not held while a thread sends or waits
 * for the client. The destructor wakes and joins the threads before closing the listening socket,
 * as they use the object to their end.
 */
#include "fakes/imap/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace brimlet::testing {

struct ScriptedImapServer::Conn {
  // Becomes -1 under the server's mutex when the socket is closed; atomic because the destructor
  // and note_hang_ups read it from other threads.
  std::atomic<int> fd{-1};
  std::size_t number = 0;
  // Bytes received but not yet consumed; one recv may bring several lines or part of one.
  std::string buffer;
  // Tag of the client's latest command, which replaces a leading "$" in answers; "*" until one
  // arrives.
  std::string tag = "*";
  std::string selected;      // the mailbox of the last SELECT or EXAMINE, unquoted
  bool close_noted = false;  // under the server's mutex
};

ScriptedImapServer::ScriptedImapServer(std::vector<std::string> script) {
  connections_.scripts.push_back(std::move(script));
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, as the thread uses the listening socket at once; a connect that comes earlier
  // waits in the backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedImapServer::ScriptedImapServer(Connections connections) : ScriptedImapServer(std::vector<std::string>{}) {
  // The acceptor is blocked in accept() and reads the configuration only under the mutex, after a connect.
  std::lock_guard lock(mutex_);
  connections_ = std::move(connections);
  many_ = true;
}

ScriptedImapServer::~ScriptedImapServer() {
  // Order matters: the flag and the shutdown make accept return, and joining the acceptor means no
  // connection or thread is added after that. Shutting down the client sockets then wakes threads
  // blocked in recv.
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& conn : conns_) {
      if (int fd = conn->fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Joined without the mutex, because each serving thread needs it to finish its bookkeeping.
  for (auto& thread : threads_) thread.join();
  ::close(listen_fd_);
}

std::vector<std::string> ScriptedImapServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string ScriptedImapServer::mismatch() const {
  std::lock_guard lock(mutex_);
  return mismatch_;
}

std::vector<std::string> ScriptedImapServer::literals() const {
  std::lock_guard lock(mutex_);
  return literals_;
}

std::vector<std::string> ScriptedImapServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t ScriptedImapServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ScriptedImapServer::refused_connections() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::size_t ScriptedImapServer::peak_open() const {
  std::lock_guard lock(mutex_);
  return peak_open_;
}

void ScriptedImapServer::set_max_open(std::size_t count) {
  std::lock_guard lock(mutex_);
  // Counts for connections accepted from now on; those already open stay, even above the new
  // limit.
  connections_.max_open = count;
}

void ScriptedImapServer::prepend_rules(std::vector<Rule> rules) {
  std::lock_guard lock(mutex_);
  // In front of the older rules, so these win where both match, and in their own order.
  connections_.rules.insert(connections_.rules.begin(), std::make_move_iterator(rules.begin()),
                            std::make_move_iterator(rules.end()));
}

bool ScriptedImapServer::wait_until(int wait_ms, const std::function<bool()>& done) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // `done` is checked before the clock, so a wait of 0 still gets one look. It is called without
  // the mutex, which the predicates here take themselves.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ScriptedImapServer::finished(int wait_ms) const {
  return wait_until(wait_ms, [this] {
    if (first_done_.load()) return true;
    std::lock_guard lock(mutex_);
    // With many connections, finished means that at least one came and none is being served now; a
    // later connect can make it false again.
    return many_ && accepted_ > 0 && running_ == 0;
  });
}

bool ScriptedImapServer::received_at_least(std::size_t count, int wait_ms) const {
  return wait_until(wait_ms, [&] { return received().size() >= count; });
}

void ScriptedImapServer::fail(std::string why) {
  std::lock_guard lock(mutex_);
  // The first failure is kept, as later ones may only follow from it.
  if (mismatch_.empty()) mismatch_ = std::move(why);
}

// Called with the mutex held, which keeps each fd from being closed during the look.
void ScriptedImapServer::note_hang_ups() {
  // A client that closed one session and then spoke on another did so in that order; the threads serving them
  // may wake in either, so the close is looked for here before the line is logged.
  for (auto& other : conns_) {
    const int fd = other->fd.load();
    if (other->close_noted || fd < 0) continue;
    char byte;
    // The peek takes no bytes from the serving thread and MSG_DONTWAIT keeps it from blocking. 0
    // means the client closed and nothing is left unread; waiting data gives 1.
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      events_.push_back("#" + std::to_string(other->number) + " closed");
      other->close_noted = true;
    }
  }
}

void ScriptedImapServer::accept_loop() {
  for (;;) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    // accept also fails once the destructor shuts the socket down; a client that slips in during
    // the stop is closed unserved.
    if (fd < 0 || stopping_.load()) {
      if (fd >= 0) ::close(fd);
      if (!many_) first_done_.store(true);
      return;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd.store(fd);
    std::vector<std::string> script;
    bool admitted = true;
    bool many = false;
    {
      std::lock_guard lock(mutex_);
      many = many_;
      conn->number = ++accepted_;
      // Refused connections take a number but no script: with a limit of 1, #2 arriving while #1
      // is open is refused, and #3, arriving after #1 has ended, gets scripts[1].
      if (many_ && open_ >= connections_.max_open) {
        admitted = false;
        ++refused_;
        script = connections_.refusal;
        events_.push_back("#" + std::to_string(conn->number) + " refused");
      } else {
        script = admitted_ < connections_.scripts.size() ? connections_.scripts[admitted_] : connections_.rest;
        ++admitted_;
        peak_open_ = std::max(peak_open_, ++open_);
        events_.push_back("#" + std::to_string(conn->number) + " open");
      }
      ++running_;
      conns_.push_back(conn);
      // The thread shares ownership of the connection, and needs this mutex to finish, so both
      // lists hold their entries before it can end.
      threads_.emplace_back([this, conn, script = std::move(script), admitted] {
        serve_connection(conn, script, admitted);
      });
    }
    if (!many) return;  // the first form serves one connection
  }
}

void ScriptedImapServer::serve_connection(std::shared_ptr<Conn> conn, std::vector<std::string> script,
                                          bool admitted) {
  play(*conn, script);
  // Let the client see everything sent, then close.
  const int fd = conn->fd.load();
  ::shutdown(fd, SHUT_WR);
  std::string rest;
  // Waits for the client to close, still recording its lines; closing with unread data could reset
  // the connection and lose the last answers.
  while (read_line(*conn, rest)) {
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared and closed under one lock, so the destructor and note_hang_ups never use a number
    // the system has since given to another socket.
    conn->fd.store(-1);
    ::close(fd);
    // Refused connections were counted in running_ but not in open_.
    if (admitted) --open_;
    --running_;
    if (!conn->close_noted) events_.push_back("#" + std::to_string(conn->number) + " closed");
    conn->close_noted = true;
  }
  if (!many_) first_done_.store(true);
}

bool ScriptedImapServer::send_text(Conn& conn, std::string text) {
  // "$ OK done" after a command tagged a1 goes out as "a1 OK done".
  if (text.starts_with("$")) text = conn.tag + text.substr(1);
  if (const auto at = text.find("%seq%"); at != std::string::npos) text.replace(at, 5, std::to_string(++seq_));
  text += "\r\n";
  return send_all(conn, text);
}

bool ScriptedImapServer::send_all(Conn& conn, std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_.load()) return false;
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process.
    const auto n = ::send(conn.fd.load(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ScriptedImapServer::is_generated(const std::string& step) {
  return step.starts_with("FLOOD: ") || step.starts_with("REPEAT: ") || step.starts_with("LITERALS: ") ||
         step.starts_with("STALL: ");
}

namespace {
// The fields of "a|b|c" (the last one takes the rest, bars and all).
std::vector<std::string> fields(std::string_view text, std::size_t count) {
  // With a count of 2, "3|a|b" gives "3" and "a|b".
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos) break;
    out.emplace_back(text.substr(0, bar));
    text.remove_prefix(bar + 1);
  }
  out.emplace_back(text);
  // Missing fields become empty texts, so callers can index up to count - 1.
  out.resize(count);
  return out;
}
}  // namespace

// False means the script must end: a send failed, or the step, like FLOOD and STALL, lasts as long
// as the connection.
bool ScriptedImapServer::play_generated(Conn& conn, const std::string& step) {
  constexpr std::size_t kChunk = 64 * 1024;
  const auto tagged = [&](std::string text) { return text.starts_with("$") ? conn.tag + text.substr(1) : text; };
  const auto space = step.find(' ');
  const std::string_view args = std::string_view(step).substr(space + 1);
  const std::string filler(kChunk, 'x');
  // Sends `count` filler bytes in chunks.
  const auto send_filler = [&](std::size_t count) {
    for (; count > 0;) {
      const std::size_t n = std::min(count, filler.size());
      if (!send_all(conn, std::string_view(filler).substr(0, n))) return false;
      count -= n;
    }
    return true;
  };
  if (step.starts_with("FLOOD: ")) {
    std::string line = tagged(std::string(args)) + "\r\n";
    std::string block;
    while (block.size() < kChunk) block += line;
    // Ends only when a send fails, as the client has gone or the server is stopping.
    while (send_all(conn, block)) {
    }
    return false;
  }
  if (step.starts_with("REPEAT: ")) {
    const auto f = fields(args, 2);
    const std::size_t count = std::stoul(f[0]);
    std::string block;
    // "REPEAT: 3|* %i% EXISTS" sends "* 1 EXISTS" to "* 3 EXISTS". Lines gather into blocks of
    // about 64 KiB, the last one flushes what is left, and a count of 0 sends nothing.
    for (std::size_t i = 1; i <= count; ++i) {
      std::string line = tagged(f[1]);
      if (const auto at = line.find("%i%"); at != std::string::npos) line.replace(at, 3, std::to_string(i));
      block += line;
      block += "\r\n";
      if (block.size() >= kChunk || i == count) {
        if (!send_all(conn, block)) return false;
        block.clear();
      }
    }
    return true;
  }
  if (step.starts_with("LITERALS: ")) {
    const auto f = fields(args, 4);
    const std::size_t count = std::stoul(f[0]);
    const std::size_t size = std::stoul(f[1]);
    // "LITERALS: 2|10|* 1 FETCH (|)" sends the opening, then " BODY[1] {10}" and " BODY[2] {10}",
    // each followed by 10 filler bytes, then ")".
    if (!send_all(conn, tagged(f[2]))) return false;
    for (std::size_t i = 1; i <= count; ++i) {
      const std::string item = " BODY[" + std::to_string(i) + "] {" + std::to_string(size) + "}\r\n";
      if (!send_all(conn, item) || !send_filler(size)) return false;
    }
    return send_all(conn, f[3] + "\r\n");
  }
  if (step.starts_with("STALL: ")) {
    const auto f = fields(args, 2);
    const std::size_t size = std::stoul(f[1]);
    // "STALL: * 1 FETCH (BODY[] |100" promises 100 bytes, sends 50 and then waits for the client
    // to give up.
    if (!send_all(conn, tagged(f[0]) + "{" + std::to_string(size) + "}\r\n") || !send_filler(size / 2)) return false;
    std::string ignored;
    while (read_line(conn, ignored)) {
    }
    return false;
  }
  return true;
}

bool ScriptedImapServer::read_bytes(Conn& conn, std::size_t count, std::string& out) {
  // Bytes that read_line left over count first; anything beyond `count` stays buffered for the
  // next read.
  while (conn.buffer.size() < count) {
    char chunk[4096];
    const auto n = ::recv(conn.fd.load(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    conn.buffer.append(chunk, static_cast<std::size_t>(n));
  }
  out = conn.buffer.substr(0, count);
  conn.buffer.erase(0, count);
  return true;
}

bool ScriptedImapServer::read_line(Conn& conn, std::string& line) {
  for (;;) {
    // The buffer is searched before recv, so commands that arrived together come out one by one.
    if (auto crlf = conn.buffer.find("\r\n"); crlf != std::string::npos) {
      line = conn.buffer.substr(0, crlf);
      conn.buffer.erase(0, crlf + 2);
      std::lock_guard lock(mutex_);
      received_.push_back(line);
      if (many_) {
        note_hang_ups();
        events_.push_back("#" + std::to_string(conn.number) + "> " + line);
      }
      return true;
    }
    char chunk[4096];
    const auto n = ::recv(conn.fd.load(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    conn.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void ScriptedImapServer::serve_rules(Conn& conn) {
  std::string line;
  while (read_line(conn, line)) {
    const auto space = line.find(' ');
    conn.tag = line.substr(0, space);
    const std::string command = space == std::string::npos ? std::string() : line.substr(space + 1);
    for (std::string_view verb : {"SELECT ", "EXAMINE "}) {
      if (!command.starts_with(verb)) continue;
      std::string mailbox = command.substr(verb.size());
      // `"INBOX" (CONDSTORE)` is cut at the space and then loses its quotes, leaving INBOX.
      mailbox = mailbox.substr(0, mailbox.find(' '));
      if (mailbox.size() >= 2 && mailbox.front() == '"' && mailbox.back() == '"') mailbox = mailbox.substr(1, mailbox.size() - 2);
      conn.selected = mailbox;
    }
    std::vector<std::string> answer;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      auto& rules = connections_.rules;
      // The first match wins. `selected` is already updated, so a rule bound to a mailbox can
      // answer the SELECT that opens it.
      for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!command.starts_with(it->command)) continue;
        if (!it->mailbox.empty() && it->mailbox != conn.selected) continue;
        found = true;
        answer = it->answer;
        // A `uses` of 0 sets no limit, while 1 erases the rule now. The answer is copied first, as
        // the erase destroys it and the sending below runs without the lock.
        if (it->uses > 0 && --it->uses == 0) rules.erase(it);
        break;
      }
    }
    if (!found) {
      // Noted as a failure, yet the client still gets a tagged answer and the session goes on.
      fail("no rule answers \"" + line + "\"");
      if (!send_text(conn, "$ BAD unscripted")) return;
      continue;
    }
    for (const auto& step : answer) {
      if (step == "CLOSE") return;
      if (step.starts_with("PAUSE ")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(6))));
      if (step == "HANG") {
        std::string ignored;
        while (read_line(conn, ignored)) {
        }
        return;
      }
      if (step.starts_with("S: ") && !send_text(conn, step.substr(3))) return;
      if (is_generated(step) && !play_generated(conn, step)) return;
    }
  }
}

void ScriptedImapServer::play(Conn& conn, const std::vector<std::string>& script) {
  const int fd = conn.fd.load();
  for (const auto& step : script) {
    if (step.starts_with("S: ")) {
      if (!send_text(conn, step.substr(3))) break;
    } else if (step.starts_with("C: ") || step.starts_with("R: ")) {
      std::string line;
      if (!read_line(conn, line)) {
        fail("client closed before: " + step);
        break;
      }
      std::string got = line;
      // "C: " leaves the client's tag out of the comparison and keeps it for "$"; "R: " compares
      // the whole line, which suits one without a tag, such as DONE.
      if (step.starts_with("C: ")) {
        const auto space = line.find(' ');
        conn.tag = line.substr(0, space);
        got = space == std::string::npos ? std::string() : line.substr(space + 1);
      }
      if (got != step.substr(3)) {
        fail("expected \"" + step + "\", got \"" + line + "\"");
        break;
      }
    } else if (step.starts_with("A: ")) {
      std::string line;
      if (!read_line(conn, line)) {
        fail("client closed before: " + step);
        break;
      }
      const auto space = line.find(' ');
      conn.tag = line.substr(0, space);
      const std::string got = space == std::string::npos ? std::string() : line.substr(space + 1);
      const auto open = got.rfind('{');
      if (!got.starts_with(step.substr(3)) || open == std::string::npos || got.back() != '}') {
        fail("expected \"" + step + "\", got \"" + line + "\"");
        break;
      }
      // After "{5}" the client waits for a "+" line before sending; after "{5+}" it does not, so
      // none is sent. stoul stops at the first non-digit and gives 5 for both.
      const bool sync = got[got.size() - 2] != '+';
      const auto count = std::stoul(got.substr(open + 1));
      if (sync && ::send(fd, "+ go\r\n", 6, MSG_NOSIGNAL) < 0) break;
      std::string literal, rest;
      // The literal is taken by length, as it may hold line breaks; the rest of the command line
      // follows and is recorded as a line of its own, empty when nothing is there.
      if (!read_bytes(conn, count, literal) || !read_line(conn, rest)) {
        fail("client closed inside the literal of: " + step);
        break;
      }
      std::lock_guard lock(mutex_);
      literals_.push_back(std::move(literal));
    } else if (step.starts_with("L: ")) {
      const auto bar = step.find('|');
      std::string last;
      {
        std::lock_guard lock(mutex_);
        if (!literals_.empty()) last = literals_.back();
      }
      // "L: * 1 FETCH (BODY[] |)" with "hi" as the last literal sends "* 1 FETCH (BODY[] {2}", a
      // line break and "hi)".
      std::string text = step.substr(3, bar - 3) + "{" + std::to_string(last.size()) + "}\r\n" + last +
                         step.substr(bar + 1) + "\r\n";
      if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) break;
    } else if (step.starts_with("PAUSE ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(6))));
    } else if (is_generated(step)) {
      if (!play_generated(conn, step)) break;
    } else if (step == "HANG") {
      std::string ignored;
      while (read_line(conn, ignored)) {
      }
      break;
    } else if (step == "CLOSE") {
      break;
    } else if (step == "SERVE") {
      // Returns when the session is over, so steps after SERVE are not reached.
      serve_rules(conn);
      break;
    }
  }
}

}  // namespace brimlet::testing
