#include "mail/imap_client/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "mail/connection/connect.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/framing.h"
#include "rt/notify.h"

namespace brimlet::mail::imap_client {

namespace {

// BRIMLET_IMAP_ANSWER_RESPONSES, read once, lowers the untagged responses a command may receive (tests: a flood
// reaches the bound in the unoptimised build within a test's time); it never raises the bound.
std::size_t default_answer_responses() {
  static const std::size_t value = [] {
    const char* text = std::getenv("BRIMLET_IMAP_ANSWER_RESPONSES");
    if (text == nullptr || *text == '\0') return kDefaultAnswerBudget.max_responses;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || parsed == 0 || parsed > kDefaultAnswerBudget.max_responses) {
      return kDefaultAnswerBudget.max_responses;
    }
    return static_cast<std::size_t>(parsed);
  }();
  return value;
}
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::imap_client";

// Commands that leave the selected mailbox as it was. Anything else (SELECT, EXAMINE, CLOSE, UNSELECT, DELETE,
// RENAME, a verb not listed) makes the session forget what it had selected.
bool keeps_selection(std::string_view verb) {
  static constexpr std::string_view kKeeping[] = {
      "UID FETCH", "FETCH", "UID SEARCH", "SEARCH", "UID STORE", "STORE", "NOOP", "CAPABILITY", "UID EXPUNGE",
      "EXPUNGE", "APPEND", "STATUS", "LIST", "LSUB", "UID COPY", "COPY", "UID MOVE", "MOVE", "CHECK", "IDLE",
      "GETQUOTAROOT", "NAMESPACE", "ID", "ENABLE"};
  return std::any_of(std::begin(kKeeping), std::end(kKeeping), [&](std::string_view v) { return ascii::ieq(v, verb); });
}

// The value of an untagged UIDVALIDITY code. Outside a SELECT, one that differs from the selection's says the UIDs
// of the selected mailbox no longer mean what they did.
std::optional<std::uint32_t> reported_uid_validity(const ImapResponse& response) {
  const auto* status = std::get_if<imap_parser::Response::UntaggedStatus>(&response.get().value);
  if (!status || !status->code) return std::nullopt;
  const auto* code = std::get_if<imap_parser::ResponseCode::UidValidity>(&status->code->value);
  if (!code) return std::nullopt;
  return code->value;
}
}  // namespace

struct ImapSession::Core {
  Core(connection::Stream s, rt::Clock& c) : stream(std::move(s)), clock(c) {}
  connection::Stream stream;
  rt::Clock& clock;

  // Filled by the reader, emptied by the owner.
  std::mutex mutex;
  std::deque<ImapResponse> inbox;
  std::optional<std::string> ended;  // why the reader stopped
  rt::Notify arrived;

  // Owner only.
  std::vector<ImapResponse> unsolicited;
  std::size_t unsolicited_bytes = 0;
  std::vector<std::string> capabilities;
  std::uint32_t next_tag = 1;
  std::optional<std::string> peer;
  std::optional<ImapSession::Selection> selection;

  std::atomic<bool> poisoned{false};
  std::atomic<bool> closed{false};

  // Set by the owner, read by the reader for each response.
  std::atomic<std::size_t> budget_responses{default_answer_responses()};
  std::atomic<std::size_t> budget_bytes{kDefaultAnswerBudget.max_bytes};

  // Hands over everything parsed from one read at once: one lock and one wake-up per read rather than per
  // response, so the owner drains a whole batch without bouncing between threads.
  void deliver(std::vector<ImapResponse>& batch) {
    if (batch.empty()) return;
    {
      std::lock_guard lock(mutex);
      for (auto& response : batch) inbox.push_back(std::move(response));
    }
    batch.clear();
    arrived.notify_one();
  }

  void end(std::string why) {
    {
      std::lock_guard lock(mutex);
      if (!ended) ended = std::move(why);
    }
    closed.store(true);
    stream.close();
    arrived.notify_one();
  }
};

namespace {

// Why the session cannot carry a command now, if it cannot: an earlier failure poisoned it, or the connection
// ended with nothing left to read.
std::optional<std::string> unusable(ImapSession::Core& core) {
  if (core.poisoned.load()) return std::string("session unusable after an earlier failure");
  std::lock_guard lock(core.mutex);
  if (core.ended && core.inbox.empty()) return *core.ended;
  return std::nullopt;
}

// Keeps an untagged response nobody asked for. A server that floods the queue faster than anyone takes from it
// would otherwise grow it without end: past the cap the session is given up.
void hold_unsolicited(ImapSession::Core& core, ImapResponse response) {
  const std::size_t bytes = response.raw().size();
  if (core.unsolicited.size() >= kMaxUnsolicited || core.unsolicited_bytes + bytes > kMaxUnsolicitedBytes) {
    if (!core.poisoned.exchange(true)) {
      logging::warn(kTarget, "[IMAP] unsolicited responses past {} or {} bytes — session given up", kMaxUnsolicited,
                    kMaxUnsolicitedBytes);
      core.end(fmt::format("{}: more than {} unsolicited responses or {} bytes", kTooMuchUntagged, kMaxUnsolicited,
                           kMaxUnsolicitedBytes));
    }
    return;
  }
  core.unsolicited_bytes += bytes;
  core.unsolicited.push_back(std::move(response));
}

// The next tag, for a command about to be sent: the selection is forgotten first when the command may change it.
std::string tag_for(ImapSession::Core& core, const CommandLine& command) {
  if (!keeps_selection(command.verb())) core.selection.reset();
  std::string tag = fmt::format("A{}", core.next_tag++);
  if (command.is_secret()) {
    logging::trace(kTarget, "[IMAP] > {} <secret>", tag);
  } else {
    logging::trace(kTarget, "[IMAP] > {} {}", tag, command.loggable());
  }
  return tag;
}

// The one reader of a connection: frames and parses everything the server sends into the inbox.
asio::awaitable<void> read_responses(std::shared_ptr<ImapSession::Core> core, std::string pending) {
  // Room for a whole TLS record (16 KiB) and for larger plain reads; allocated once per connection.
  constexpr std::size_t kReadSize = 64 * 1024;
  constexpr std::size_t kHandOverFrame = 1024 * 1024;
  ResponseFramer framer;
  std::size_t start = 0;
  std::vector<ImapResponse> batch;
  std::vector<char> chunk(kReadSize);
  // A server that closes says why in an untagged BYE first ("too many connections"): the reason goes into the
  // text the waiting command fails with, or its callers could not tell a connection limit from a dropped line.
  std::string farewell;
  // The untagged data since the last tagged completion, against the owner's budget.
  std::size_t untagged_count = 0;
  std::size_t untagged_bytes = 0;
  const auto flooded = [&](std::string detail) {
    core->deliver(batch);
    core->poisoned.store(true);
    logging::warn(kTarget, "[IMAP] untagged data over its budget ({}) — session given up", detail);
    core->end(fmt::format("{}: {}", kTooMuchUntagged, detail));
  };
  for (;;) {
    for (;;) {
      const std::size_t max_bytes = core->budget_bytes.load(std::memory_order_relaxed);
      // The next response may take what is left, and one line more: the completion that ends the answer must
      // still get in when the untagged data came close to the bound.
      const std::size_t room = max_bytes > untagged_bytes ? max_bytes - untagged_bytes : 0;
      const std::size_t frame_limit = std::min(ResponseFramer::kMaxFrame, room + ResponseFramer::kMaxLine);
      auto framed = framer.next(std::string_view(pending).substr(start), frame_limit);
      if (!framed) {
        if (frame_limit < ResponseFramer::kMaxFrame && framed.error() == "response too large") {
          flooded(fmt::format("an answer of more than {} bytes", max_bytes));
          co_return;
        }
        core->deliver(batch);
        core->poisoned.store(true);
        core->end(fmt::format("during parsing of response: {}", framed.error()));
        co_return;
      }
      if (*framed == 0) break;
      std::expected<ImapResponse, std::string> parsed = std::unexpected(std::string());
      if (start == 0 && *framed >= kHandOverFrame) {
        // A large frame (a message literal) at the front: the buffer itself becomes the response's bytes and only
        // the tail after it is copied into a fresh buffer, so the message is never held twice.
        std::string tail = pending.substr(*framed);
        pending.resize(*framed);
        parsed = ImapResponse::parse_or_skip(std::move(pending));
        pending = std::move(tail);
      } else {
        parsed = ImapResponse::parse_or_skip(std::string_view(pending).substr(start, *framed));
        start += *framed;
      }
      if (!parsed) {
        core->deliver(batch);
        core->poisoned.store(true);
        core->end(std::move(parsed.error()));
        co_return;
      }
      if (parsed->is_tagged()) {
        untagged_count = 0;
        untagged_bytes = 0;
      } else {
        ++untagged_count;
        untagged_bytes += parsed->raw().size();
        const std::size_t max_responses = core->budget_responses.load(std::memory_order_relaxed);
        if (untagged_count > max_responses) {
          flooded(fmt::format("more than {} responses", max_responses));
          co_return;
        }
        if (untagged_bytes > max_bytes) {
          flooded(fmt::format("an answer of more than {} bytes", max_bytes));
          co_return;
        }
      }
      // Framed whole, so the stream is in step: the response is passed over and the session goes on. A command
      // whose data it was fails on its own (run_collect, run_each).
      if (parsed->unreadable()) logging::warn(kTarget, "[IMAP] skipped a response: {}", *parsed->unreadable());
      if (const auto* status = std::get_if<imap_parser::Response::UntaggedStatus>(&parsed->get().value);
          status != nullptr && status->status == imap_parser::Status::bye) {
        std::string_view raw = parsed->raw();
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
        farewell = fmt::format(": {}", raw);
      }
      batch.push_back(std::move(*parsed));
    }
    core->deliver(batch);
    // Keep the unread tail at the front; the buffer's capacity stays, so steady reading allocates nothing here.
    if (start > 0) {
      pending.erase(0, start);
      start = 0;
    }
    // Room for an announced literal at once: growing by doubling would leave every smaller buffer of the chain
    // resident, several times the literal for a large message. The framer has capped the size.
    if (framer.awaiting() > pending.capacity()) pending.reserve(framer.awaiting() + kReadSize);
    // The rest of a large announced literal is read straight into place in one go: record by record, a message of
    // a few hundred KiB woke this task (on whichever thread was free) twenty times and was copied once more.
    const std::size_t missing = framer.awaiting() > pending.size() ? framer.awaiting() - pending.size() : 0;
    std::expected<std::size_t, std::string> n = std::size_t{0};
    if (missing >= kReadSize) {
      const std::size_t held = pending.size();
      pending.resize(held + missing);
      n = co_await core->stream.read_at_least(std::span<char>(pending.data() + held, missing), missing);
      const std::size_t got = n ? *n : 0;
      pending.resize(held + got);
      // Fewer bytes than announced come only when the server closed the stream: nothing after them can complete
      // the literal, and the stream is not read again.
      if (n && got < missing) n = std::size_t{0};
    } else {
      n = co_await core->stream.read_some(std::span<char>(chunk.data(), chunk.size()));
      if (n) pending.append(chunk.data(), *n);
    }
    if (!n) {
      core->end(fmt::format("connection lost: {}{}", n.error(), farewell));
      co_return;
    }
    if (*n == 0) {
      core->end("connection closed by server" + farewell);
      co_return;
    }
  }
}

std::vector<std::string> capability_names(const imap_parser::Response& response) {
  const std::vector<imap_parser::Capability>* list = nullptr;
  if (auto* caps = std::get_if<imap_parser::Response::Capabilities>(&response.value)) {
    list = &caps->capabilities;
  } else {
    const std::optional<imap_parser::ResponseCode>* code = nullptr;
    if (auto* tagged = std::get_if<imap_parser::Response::TaggedStatus>(&response.value)) code = &tagged->code;
    if (auto* untagged = std::get_if<imap_parser::Response::UntaggedStatus>(&response.value)) code = &untagged->code;
    if (code != nullptr && code->has_value()) {
      if (auto* in_code = std::get_if<imap_parser::ResponseCode::Capabilities>(&(*code)->value)) {
        list = &in_code->capabilities;
      }
    }
  }
  std::vector<std::string> names;
  if (list == nullptr) return names;
  for (const auto& cap : *list) {
    names.push_back(ascii::upper(cap.kind == imap_parser::Capability::Kind::auth ? "AUTH=" + std::string(cap.name)
                                                                               : std::string(cap.name)));
  }
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> capabilities_in(const imap_parser::Response& response) {
  auto names = capability_names(response);
  if (names.empty()) return std::nullopt;
  return names;
}

ImapSession::ImapSession(connection::Stream stream, rt::Clock& clock, std::string early_bytes)
    : core_(std::make_shared<Core>(std::move(stream), clock)) {
  if (auto peer = core_->stream.peer_address()) core_->peer = peer->to_string();
  auto executor = core_->stream.executor();
  if (!executor) {
    core_->end("connection lost: no stream");
    return;
  }
  asio::co_spawn(executor, read_responses(core_, std::move(early_bytes)), asio::detached);
}

ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&& other) noexcept {
  if (this != &other) {
    if (core_) core_->end("session closed");
    core_ = std::move(other.core_);
  }
  return *this;
}
ImapSession::~ImapSession() {
  if (core_) core_->end("session closed");
}

asio::awaitable<std::expected<ImapResponse, std::string>> ImapSession::next_response() {
  for (;;) {
    if (auto response = try_next_response()) co_return std::move(*response);
    {
      std::lock_guard lock(core_->mutex);
      if (core_->inbox.empty() && core_->ended) co_return std::unexpected(*core_->ended);
    }
    co_await core_->arrived.notified();
  }
}

std::optional<ImapResponse> ImapSession::try_next_response() {
  std::optional<ImapResponse> response;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->inbox.empty()) return std::nullopt;
    response.emplace(std::move(core_->inbox.front()));
    core_->inbox.pop_front();
  }
  if (auto reported = reported_uid_validity(*response);
      reported && core_->selection && core_->selection->uid_validity != reported) {
    core_->selection.reset();
  }
  return response;
}

asio::awaitable<void> ImapSession::response_ready() {
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->inbox.empty() || core_->ended) {
        // Leave the wake-up for the next waiter of the same event.
        co_return;
      }
    }
    co_await core_->arrived.notified();
  }
}

asio::awaitable<std::expected<void, std::string>> ImapSession::send_line(std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  auto written = co_await core_->stream.write_all(bytes);
  if (!written) co_return std::unexpected(fmt::format("connection lost: {}", written.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> ImapSession::send(const CommandLine& command) {
  if (command.error()) co_return std::unexpected(*command.error());
  if (auto why = unusable(*core_)) co_return std::unexpected(std::move(*why));
  // What came in while no command ran is unsolicited.
  while (auto early = try_next_response()) hold_unsolicited(*core_, std::move(*early));

  std::string tag = tag_for(*core_, command);
  auto chunks = command.chunks(tag);
  for (auto& chunk : chunks) {
    auto written = co_await core_->stream.write_all(chunk.text);
    if (!written) co_return std::unexpected(fmt::format("connection lost: {}", written.error()));
    if (chunk.literal.empty() && &chunk == &chunks.back()) break;
    // A synchronising literal: wait for the go-ahead. Untagged data meanwhile is unsolicited; a tagged answer
    // means the server refused the command before the literal, and is left for the caller to take.
    for (;;) {
      auto response = co_await next_response();
      if (!response) co_return std::unexpected(std::move(response.error()));
      if (response->is_continuation()) break;
      if (response->is_tagged()) {
        std::lock_guard lock(core_->mutex);
        core_->inbox.push_front(std::move(*response));
        co_return tag;
      }
      hold_unsolicited(*core_, std::move(*response));
    }
    auto literal = co_await core_->stream.write_all(chunk.literal);
    if (!literal) co_return std::unexpected(fmt::format("connection lost: {}", literal.error()));
  }
  co_return tag;
}

asio::awaitable<std::expected<CommandReply, std::string>> ImapSession::run(CommandLine command,
                                                                           ContinuationResponder responder) {
  auto sent = co_await send(command);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const std::string tag = std::move(*sent);
  CommandReply reply;
  std::size_t answered = 0;
  for (;;) {
    auto response = co_await next_response();
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto* tagged = std::get_if<imap_parser::Response::TaggedStatus>(&response->get().value)) {
      if (tagged->tag != tag) continue;  // a stray completion of nothing we sent
      reply.status = tagged->status;
      if (auto names = capabilities_in(response->get())) core_->capabilities = std::move(*names);
      reply.tagged = std::move(*response);
      co_return reply;
    }
    if (auto* continuation = std::get_if<imap_parser::Response::Continuation>(&response->get().value)) {
      // Without a responder nobody can answer: cancel the exchange with an empty line (the server then fails
      // the command) rather than leave it waiting.
      std::string answer = responder ? responder(*continuation, answered) : std::string();
      ++answered;
      auto written = co_await send_line(answer);
      if (!written) co_return std::unexpected(std::move(written.error()));
      continue;
    }
    if (auto names = capabilities_in(response->get())) core_->capabilities = std::move(*names);
    reply.untagged.push_back(std::move(*response));
  }
}

asio::awaitable<std::expected<CommandReply, std::string>> ImapSession::run_framed(std::string_view label,
                                                                                  std::chrono::seconds limit,
                                                                                  CommandLine command,
                                                                                  ContinuationResponder responder) {
  FrameTimer timer(*this, limit);
  auto result = co_await run(std::move(command), std::move(responder));
  if (timer.fired()) co_return std::unexpected(timeout_text(label, limit));
  co_return result;
}

asio::awaitable<std::vector<std::expected<CommandReply, std::string>>> ImapSession::run_pipelined(
    std::vector<Pipelined> commands) {
  std::vector<std::expected<CommandReply, std::string>> results;
  results.reserve(commands.size());
  const bool one_by_one = std::any_of(commands.begin(), commands.end(), [](const Pipelined& c) {
    return c.command.error() || c.command.chunks("A").size() > 1;
  });
  if (one_by_one) {
    for (auto& c : commands) results.push_back(co_await run_framed(c.label, c.limit, std::move(c.command)));
    co_return results;
  }
  auto fail_all_from = [&](std::size_t first, const std::string& why) {
    for (std::size_t i = first; i < commands.size(); ++i) results.push_back(std::unexpected(why));
  };
  if (auto why = unusable(*core_)) {
    fail_all_from(0, *why);
    co_return results;
  }
  while (auto early = try_next_response()) hold_unsolicited(*core_, std::move(*early));
  std::vector<std::string> tags;
  std::string bytes;
  for (const auto& c : commands) {
    tags.push_back(tag_for(*core_, c.command));
    bytes += c.command.chunks(tags.back()).front().text;
  }
  auto written = co_await core_->stream.write_all(bytes);
  if (!written) {
    fail_all_from(0, fmt::format("connection lost: {}", written.error()));
    co_return results;
  }

  // A server may complete a later command first; its completion waits here for its turn.
  std::vector<std::optional<CommandReply>> early_replies(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (early_replies[i]) {
      results.push_back(std::move(*early_replies[i]));
      continue;
    }
    FrameTimer timer(*this, commands[i].limit);
    CommandReply reply;
    std::optional<std::string> failure;
    for (;;) {
      auto response = co_await next_response();
      if (!response) {
        failure = std::move(response.error());
        break;
      }
      if (auto* tagged = std::get_if<imap_parser::Response::TaggedStatus>(&response->get().value)) {
        const auto at = std::find(tags.begin() + static_cast<std::ptrdiff_t>(i), tags.end(), tagged->tag);
        if (at == tags.end()) continue;  // a stray completion of nothing we sent
        CommandReply& target = at == tags.begin() + static_cast<std::ptrdiff_t>(i)
                                   ? reply
                                   : early_replies[static_cast<std::size_t>(at - tags.begin())].emplace();
        target.status = tagged->status;
        if (auto names = capabilities_in(response->get())) core_->capabilities = std::move(*names);
        target.tagged = std::move(*response);
        if (&target == &reply) break;
        continue;
      }
      if (std::holds_alternative<imap_parser::Response::Continuation>(response->get().value)) {
        // Nothing here sends a literal, so nobody can answer: cancel, as run() does without a responder.
        auto cancelled = co_await send_line("");
        if (!cancelled) {
          failure = std::move(cancelled.error());
          break;
        }
        continue;
      }
      if (auto names = capabilities_in(response->get())) core_->capabilities = std::move(*names);
      reply.untagged.push_back(std::move(*response));
    }
    if (timer.fired()) failure = timeout_text(commands[i].label, commands[i].limit);
    if (failure) {
      fail_all_from(i, *failure);
      co_return results;
    }
    results.push_back(std::move(reply));
  }
  co_return results;
}

std::vector<ImapResponse> ImapSession::take_unsolicited() {
  // Straight to the caller, who empties the queue: the cap is for what waits, not for what is being taken.
  std::vector<ImapResponse> out;
  out.swap(core_->unsolicited);
  core_->unsolicited_bytes = 0;
  while (auto early = try_next_response()) out.push_back(std::move(*early));
  return out;
}

void ImapSession::push_unsolicited(std::vector<ImapResponse> responses) {
  for (auto& response : responses) hold_unsolicited(*core_, std::move(response));
}

void ImapSession::set_answer_budget(AnswerBudget budget) {
  if (!core_) return;
  core_->budget_responses.store(budget.max_responses, std::memory_order_relaxed);
  core_->budget_bytes.store(budget.max_bytes, std::memory_order_relaxed);
}

AnswerBudget ImapSession::answer_budget() const {
  if (!core_) return kDefaultAnswerBudget;
  return {core_->budget_responses.load(std::memory_order_relaxed), core_->budget_bytes.load(std::memory_order_relaxed)};
}

AnswerBudgetScope::AnswerBudgetScope(ImapSession& session, AnswerBudget budget)
    : session_(session), previous_(session.answer_budget()) {
  session_.set_answer_budget({std::min(budget.max_responses, previous_.max_responses),
                              std::min(budget.max_bytes, previous_.max_bytes)});
}

// The session may have been replaced meanwhile (a reconnect inside the command); its successor gets the budget
// the scope began with, which is what it had before the scope as well.
AnswerBudgetScope::~AnswerBudgetScope() { session_.set_answer_budget(previous_); }

const std::optional<ImapSession::Selection>& ImapSession::selection() const { return core_->selection; }

void ImapSession::note_selected(std::string mailbox, std::optional<std::uint32_t> uid_validity) {
  core_->selection = Selection{std::move(mailbox), uid_validity};
}

const std::vector<std::string>& ImapSession::capabilities() const { return core_->capabilities; }

bool ImapSession::has_capability(std::string_view name) const {
  return std::any_of(core_->capabilities.begin(), core_->capabilities.end(),
                     [&](const std::string& cap) { return ascii::ieq(cap, name); });
}

void ImapSession::set_capabilities(std::vector<std::string> names) { core_->capabilities = std::move(names); }

bool ImapSession::poisoned() const { return !core_ || core_->poisoned.load(); }
void ImapSession::poison() {
  if (core_) core_->poisoned.store(true);
}
bool ImapSession::closed() const { return !core_ || core_->closed.load(); }
void ImapSession::close() {
  if (core_) core_->end("session closed");
}
rt::Clock& ImapSession::clock() const { return core_->clock; }
std::optional<std::string> ImapSession::peer() const { return core_ ? core_->peer : std::nullopt; }
asio::any_io_executor ImapSession::executor() const { return core_->stream.executor(); }

std::uint64_t ImapSession::strand_hops() const { return core_->stream.strand_hops(); }

std::function<void()> ImapSession::aborter() const {
  std::weak_ptr<Core> weak = core_;
  return [weak] {
    if (auto core = weak.lock()) {
      core->poisoned.store(true);
      core->end("session abandoned");
    }
  };
}

}  // namespace brimlet::mail::imap_client
