/*
 * Turns service and domain names into DNS records, and those into mail server settings, a context
 * path or a mail domain. A public lookup awaits query_async, which runs query on a blocking-pool
 * thread; the raw answer then passes through a c-ares parser here and a chooser from dns_records.
 * Each query builds and destroys its own channel, so lookups share only the one-time library
 * set-up. Timeouts and other failures are told apart for the log alone: the caller gets none
 * either way.
 */
#include "account/autodiscover/dns_lookup.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <vector>

#include "account/autodiscover/abandon_on_exit.h"
#include "account/autodiscover/dns_records.h"
#include "logging/log.h"
#include "rt/blocking.h"

namespace brimlet::account::autodiscover {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::autodiscover";

enum class DnsFailure { error, timeout };

// Filled by on_answer, which c-ares calls on the thread that drives the channel, so the plain
// fields need no lock.
struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;
};

// The buffer belongs to c-ares and is gone once the callback returns, hence the copy. The callback
// can also run inside ares_query itself when a query fails at once; done is then already set and
// the wait loop is skipped.
void on_answer(void* user, int status, int, unsigned char* answer, int length) {
  auto& state = *static_cast<QueryState*>(user);
  state.done = true;
  state.status = status;
  if (status == ARES_SUCCESS && answer != nullptr && length > 0) state.answer.assign(answer, answer + length);
}

// The static runs the set-up once, even when several pool threads arrive together, and keeps its
// result: after a failure every later query fails too.
bool library_ready() {
  static const bool ok = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ok;
}

using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)>;

// One query, driven on the calling (blocking-pool) thread until it answers, the whole-lookup limit passes or the
// awaiting step is dropped.
std::expected<std::vector<unsigned char>, DnsFailure> query(const DiscoveryEndpoints& endpoints,
                                                            const std::string& name, int type,
                                                            const std::atomic<bool>& abandon) {
  using Clock = std::chrono::steady_clock;
  // Counted from the start on the pool thread; time spent waiting for a free thread is not
  // included.
  const auto deadline = Clock::now() + endpoints.dns_lookup_limit;
  if (!library_ready()) return std::unexpected(DnsFailure::error);
  QueryState state;  // outlives the channel, whose destruction may still report to it
  ares_options options{};
  options.timeout = static_cast<int>(endpoints.dns_attempt_limit.count());
  // One pass over the name servers, each given the attempt limit. With the default 2000 ms, two
  // silent servers take about 4 s and end in c-ares' own timeout; a third would run into the 5000
  // ms lookup limit.
  options.tries = 1;
  ares_channel raw = nullptr;
  if (ares_init_options(&raw, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
    return std::unexpected(DnsFailure::error);
  Channel channel(raw, ares_destroy);
  if (!endpoints.dns_servers.empty() &&
      ares_set_servers_ports_csv(channel.get(), endpoints.dns_servers.c_str()) != ARES_SUCCESS)
    return std::unexpected(DnsFailure::error);

  // Unlike ares_search, this takes the name as it stands and appends none of the system's search
  // domains.
  ares_query(channel.get(), name.c_str(), ns_c_in, type, on_answer, &state);
  bool timed_out = false;
  while (!state.done) {
    if (abandon.load() || Clock::now() >= deadline) {
      // An abandoned query does not count as a timeout; it comes out as error, through its
      // cancelled status.
      timed_out = !abandon.load();
      ares_cancel(channel.get());  // calls on_answer with ARES_ECANCELLED
      break;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.get(), sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> polled;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) polled.push_back(pollfd{sockets[i], events, 0});
    }
    // Wake at least every 100 ms to notice an abandoned step or the end of the lookup's time.
    timeval cap{0, 100'000};
    timeval wait{};
    // Gives the shorter of the cap and the time to c-ares' next timeout. Less than a millisecond
    // rounds down to 0, so poll returns at once and the loop goes round again.
    const timeval* next = ares_timeout(channel.get(), &cap, &wait);
    const int wait_ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    const int ready = poll(polled.data(), polled.size(), wait_ms);
    if (ready <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares see its own timeouts
      continue;
    }
    for (const auto& p : polled) {
      // Errors and hang-ups are passed on as readable so that c-ares reads the socket and learns
      // of the failure. If they were ignored, poll would return at once on every round without any
      // progress.
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      if (readable || writable)
        ares_process_fd(channel.get(), readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  // timed_out has to be tested before the status, which is ARES_ECANCELLED after the cancel above
  // and would read as error.
  if (timed_out || state.status == ARES_ETIMEOUT) return std::unexpected(DnsFailure::timeout);
  // A name that does not exist, or has no record of this type, also ends here as error.
  if (state.status != ARES_SUCCESS) return std::unexpected(DnsFailure::error);
  return std::move(state.answer);
}


asio::awaitable<std::expected<std::vector<unsigned char>, DnsFailure>> query_async(DiscoveryEndpoints endpoints,
                                                                                   std::string name, int type) {
  AbandonOnExit abandon;
  // The work takes endpoints and name with it, because the query may still be running for a moment
  // after this coroutine's frame is gone.
  auto work = [endpoints = std::move(endpoints), name = std::move(name), type, flag = abandon.flag] {
    return query(endpoints, name, type, *flag);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

// A reply that does not parse gives an empty list, the same as no records. Host names are copied
// into the result before the c-ares list is freed.
std::vector<SrvRecord> srv_records(const std::vector<unsigned char>& answer) {
  std::vector<SrvRecord> out;
  ares_srv_reply* head = nullptr;
  if (ares_parse_srv_reply(answer.data(), static_cast<int>(answer.size()), &head) != ARES_SUCCESS) return out;
  for (auto* r = head; r != nullptr; r = r->next) out.push_back(SrvRecord{r->host, r->priority, r->weight, r->port});
  ares_free_data(head);
  return out;
}

// The character strings of every TXT record, one text each (a record of several strings gives several).
std::vector<std::string> txt_strings(const std::vector<unsigned char>& answer) {
  std::vector<std::string> out;
  ares_txt_ext* head = nullptr;
  if (ares_parse_txt_reply_ext(answer.data(), static_cast<int>(answer.size()), &head) != ARES_SUCCESS) return out;
  // The length is passed on because a TXT string may contain zero bytes.
  for (auto* r = head; r != nullptr; r = r->next)
    out.emplace_back(reinterpret_cast<const char*>(r->txt), r->length);
  ares_free_data(head);
  return out;
}

std::vector<MxRecord> mx_records(const std::vector<unsigned char>& answer) {
  std::vector<MxRecord> out;
  ares_mx_reply* head = nullptr;
  if (ares_parse_mx_reply(answer.data(), static_cast<int>(answer.size()), &head) != ARES_SUCCESS) return out;
  for (auto* r = head; r != nullptr; r = r->next) out.push_back(MxRecord{r->host, r->priority});
  ares_free_data(head);
  return out;
}

}  // namespace

asio::awaitable<std::optional<std::pair<std::string, std::uint16_t>>> lookup_srv(DiscoveryEndpoints endpoints,
                                                                                std::string service,
                                                                                std::string domain) {
  // For example, "_imaps._tcp" and "example.com" give "_imaps._tcp.example.com".
  const std::string name = service + "." + domain;
  auto answer = co_await query_async(std::move(endpoints), name, ns_t_srv);
  if (!answer) {
    if (answer.error() == DnsFailure::timeout)
      logging::debug(kTarget, "[autodiscover] SRV 조회 타임아웃 {}", name);
    else
      logging::debug(kTarget, "[autodiscover] SRV 조회 실패 {}", name);
    co_return std::nullopt;
  }
  co_return choose_srv(srv_records(*answer));
}

asio::awaitable<std::optional<std::string>> lookup_txt_path(DiscoveryEndpoints endpoints, std::string service,
                                                            std::string domain) {
  const std::string name = service + "." + domain;
  auto answer = co_await query_async(std::move(endpoints), name, ns_t_txt);
  if (!answer) {
    logging::debug(kTarget, "[autodiscover] TXT 조회 {} {}", answer.error() == DnsFailure::timeout ? "타임아웃" : "실패",
                   name);
    co_return std::nullopt;
  }
  co_return context_path_of(txt_strings(*answer));
}

// Answers only when both an incoming and a submission server are found; one alone is dropped. Up
// to three lookups run one after the other, each with its own time limit, so with the default 5000
// ms this step can take about 15 s.
asio::awaitable<std::optional<DiscoveredEmailSettings>> discover_via_srv(DiscoveryEndpoints endpoints,
                                                                         std::string domain) {
  // The security follows the service name that answered: implicit TLS for _imaps, STARTTLS for the
  // _imap fallback, whatever port the record gives.
  std::string imap_security = "tls";
  auto imap = co_await lookup_srv(endpoints, "_imaps._tcp", domain);
  if (!imap) {
    imap = co_await lookup_srv(endpoints, "_imap._tcp", domain);
    imap_security = "starttls";
  }
  if (!imap) {
    logging::debug(kTarget, "[autodiscover] SRV 수신 레코드 없음 domain={}", domain);
    co_return std::nullopt;
  }
  auto submission = co_await lookup_srv(endpoints, "_submission._tcp", domain);
  if (!submission) {
    logging::debug(kTarget, "[autodiscover] SRV 발신(submission) 레코드 없음 domain={} — 단계 전체 실패", domain);
    co_return std::nullopt;
  }
  logging::info(kTarget, "[autodiscover] srv HIT domain={} imap={}:{} smtp={}:{}", domain, imap->first, imap->second,
                submission->first, submission->second);
  // SRV has no separate name looked up here for implicit TLS on submission, so the port decides:
  // 465 gives "tls", and any other, such as 587, gives "starttls".
  co_return DiscoveredEmailSettings{
      "srv",
      ProviderServer{imap->first, imap->second, imap_security},
      ProviderServer{submission->first, submission->second, submission->second == 465 ? "tls" : "starttls"},
      "email",
      "password",
      std::nullopt};
}

asio::awaitable<std::optional<std::string>> lookup_mx_domain(DiscoveryEndpoints endpoints, std::string domain) {
  auto answer = co_await query_async(std::move(endpoints), domain, ns_t_mx);
  if (!answer && answer.error() == DnsFailure::timeout) {
    logging::debug(kTarget, "[autodiscover] MX 조회 타임아웃 domain={}", domain);
    co_return std::nullopt;
  }
  std::optional<MxRecord> chosen;
  // A failure other than a timeout leaves chosen empty and is logged as a missing record, which
  // fits the usual case of a domain without MX.
  if (answer) chosen = choose_mx(mx_records(*answer));
  if (!chosen) {
    logging::debug(kTarget, "[autodiscover] MX 레코드 없음 domain={}", domain);
    co_return std::nullopt;
  }
  auto mail_domain = mail_domain_of_exchange(chosen->exchange);
  // None here means the chosen exchange was just ".", by which a domain says it takes no mail.
  if (!mail_domain) co_return std::nullopt;
  logging::debug(kTarget, "[autodiscover] MX 조회 domain={} exchange={} → mx_domain={}", domain, chosen->exchange,
                 *mail_domain);
  co_return mail_domain;
}

}  // namespace brimlet::account::autodiscover
