/*
 * Sends requests through libcurl and gives each answer as a Response whose body is pulled chunk by
 * chunk. HttpTransport::send loops over redirects; for each hop send_once takes a server slot,
 * sets up a Transfer, pins its addresses if there is a resolver, hands it to the driver and waits
 * for the headers. The callbacks fill the Transfer under its mutex and `changed` wakes the
 * coroutines here, which check its fields under the same mutex before they wait again. The duty to
 * remove the Transfer from the driver passes from a TransferGuard to the Response.
 */
#include "platform/http/transport.h"

#include <fmt/core.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/environment.h"
#include "platform/http/driver.h"
#include "platform/http/redirect.h"
#include "platform/http/server_slots.h"
#include "platform/url/url.h"
#include "platform/user_agent.h"

namespace brimlet::platform::http {
namespace {

using detail::Transfer;

// The static is initialised once, also under concurrent first calls, and its result is kept: after
// a failure each later create fails too.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}


bool append_header(curl_slist*& list, const std::string& line) {
  // On failure curl_slist_append returns null and leaves the old list as it was, so `list` is
  // replaced on success only and its owner can still free it.
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

// The library's form for one request. Text and in-memory parts are copied into it; file parts read through
// FileStreams the transfer owns.
std::expected<void, std::string> build_mime(Transfer& t, const Form& form) {
  t.mime = curl_mime_init(t.easy);
  if (t.mime == nullptr) return std::unexpected(std::string("curl_mime_init failed"));
  for (const auto& spec : form.parts) {
    curl_mimepart* part = curl_mime_addpart(t.mime);
    if (part == nullptr) return std::unexpected(std::string("curl_mime_addpart failed"));
    curl_mime_name(part, spec.name.c_str());
    if (spec.file) {
      auto stream = std::make_unique<detail::FileStream>();
      stream->spec = *spec.file;
      stream->owner = &t;
      // The library keeps the raw stream pointer. It stays valid when the unique_ptr moves into
      // t.files, and the null free callback leaves the deletion to the transfer.
      curl_mime_data_cb(part, static_cast<curl_off_t>(spec.file->size), detail::read_file_part,
                        detail::seek_file_part, nullptr, stream.get());
      t.files.push_back(std::move(stream));
    } else {
      curl_mime_data(part, spec.data.data(), spec.data.size());
    }
    if (spec.file_name) curl_mime_filename(part, spec.file_name->c_str());
    if (spec.content_type) curl_mime_type(part, spec.content_type->c_str());
  }
  curl_easy_setopt(t.easy, CURLOPT_MIMEPOST, t.mime);
  return {};
}

// What every request of a transport shares, set once per handle: handles are reused without a reset.
void configure(CURL* h, const TransportSettings& s) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, s.allow_http ? "http,https" : "https");
  // send follows redirects itself, so that each hop gets its own slot, address pinning and header
  // filtering.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   static_cast<long>(s.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  // Off, or when the transport's own resolver pins each connection: a proxy would connect to addresses nobody
  // checked.
  if (!s.use_proxy || s.resolver) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file->c_str());
  if (s.ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, s.ca_dir->c_str());
  if (s.ca_blob) {
    curl_blob blob{const_cast<char*>(s.ca_blob->data()), s.ca_blob->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // Undoes the ca_dir set above, so that the blob is not joined by certificates from a
    // directory.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Without this a proxy's CONNECT headers would reach on_header, which would take their blank
  // line for the end of the server's own headers.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::on_body);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, detail::on_connected);
}

// Everything a request may set is set by every request, so that a reused handle keeps nothing of the one before.
std::expected<void, std::string> set_up(Transfer& t, const TransportSettings& s, const Request& request,
                                        const std::string& url, const std::string& method, Millis limit,
                                        bool configured) {
  if (t.easy == nullptr) return std::unexpected(std::string("curl_easy_init failed"));
  CURL* h = t.easy;
  if (!configured) configure(h, s);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // 0 would mean no limit to the library, so the least value passed is 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, limit.count())));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // Back to a plain GET: no body, no HEAD, no verb of the last request's.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  // Comes after POSTFIELDS because setting that option turns the handle to POST; HTTPGET also
  // clears a NOBODY left by an earlier HEAD.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, request.fresh_connection ? 1L : 0L);
  // A request that asks for a fresh connection is also one that may start only once: on_connected
  // aborts it when the library starts it a second time.
  t.at_most_once = request.fresh_connection;

  const bool has_body = request.body.has_value() || request.form.has_value();
  if (request.form) {
    auto built = build_mime(t, *request.form);
    if (!built) return built;
    // Larger pieces for uploads: fewer read and TLS write calls on the driver thread.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  } else if (request.body) {
    // POSTFIELDS keeps the pointer without copying, so the bytes live in the transfer for as long
    // as the library may send them. The explicit size keeps bodies with zero bytes whole.
    t.body = *request.body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
  }
  // HEAD uses NOBODY rather than a custom verb, or the library would wait for the body that
  // Content-Length announces. Otherwise PUT with a body, DELETE without one and GET with one get a
  // custom verb, and so does POST without a body.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body ? method != "POST" : method != "GET") {
    // The library's own verbs are GET without a body and POST with one.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::string line;
  for (const auto& header : request.headers) {
    // "Name;" is the library's way to send a header with an empty value.
    line.assign(header.name);
    // A name with a colon and nothing after it would instead tell the library to leave that header
    // out, which is what the Content-Type and Expect lines further down rely on.
    if (header.value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(header.value);
    }
    if (!append_header(t.header_list, line)) return std::unexpected(std::string("out of memory"));
  }
  // The library would otherwise label a raw body as a form and wait for "100 Continue" before large uploads.
  if (request.body && !find_header(request.headers, "Content-Type") && !append_header(t.header_list, "Content-Type:"))
    return std::unexpected(std::string("out of memory"));
  if (!append_header(t.header_list, "Expect:")) return std::unexpected(std::string("out of memory"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

// Hands the transfer back to the driver unless a Response took it over.
struct TransferGuard {
  std::shared_ptr<detail::Driver> driver;
  std::shared_ptr<Transfer> transfer;
  // Runs also when the coroutine is destroyed while it waits for the headers. Once the pointer has
  // moved into a Response it is null and nothing is removed here.
  ~TransferGuard() {
    if (transfer) driver->remove(std::move(transfer));
  }
};

TransportError too_large(const std::string& detail) {
  return TransportError{TransportErrorKind::other, std::string(kAnswerTooLargeKey) + ": " + detail};
}

bool drop_sensitive(const Header& h) {
  return iequals(h.name, "Authorization") || iequals(h.name, "Cookie") || iequals(h.name, "Proxy-Authorization");
}

// The host and port a request to `url` connects to, as the web view reads the URL.
struct HopTarget {
  std::string host;  // IPv6 in brackets
  std::uint16_t port = 0;
  bool literal = false;
};

std::optional<HopTarget> hop_target(const std::string& url) {
  auto parsed = url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->host.empty()) return std::nullopt;
  const auto port = parsed->port_or_default();
  if (!port) return std::nullopt;
  return HopTarget{parsed->host, *port,
                   parsed->host_kind == url::HostKind::Ipv4 || parsed->host_kind == url::HostKind::Ipv6};
}

// Pins the transfer to the resolver's answers: the library is told them (no lookup of its own), and the socket
// callback refuses any other address.
bool pin_addresses(Transfer& t, const HopTarget& target, const std::vector<net::SocketAddress>& answers) {
  t.pinned = true;
  t.pinned_addresses.clear();
  std::string joined;
  for (const auto& a : answers) {
    std::array<unsigned char, 17> key{};
    // A tag byte of 4 or 6 and then the address bytes; for IPv4 the last 12 bytes stay zero, so
    // whole keys can be compared.
    key[0] = a.ip.v6 ? 6 : 4;
    std::memcpy(key.data() + 1, a.ip.octets.data(), a.ip.v6 ? 16 : 4);
    t.pinned_addresses.push_back(key);
    if (!joined.empty()) joined += ',';
    joined += a.ip.v6 ? "[" + a.ip.to_string() + "]" : a.ip.to_string();
  }
  if (target.literal) return true;
  const std::string entry = target.host + ":" + std::to_string(target.port);
  // The leading minus first removes what the library has cached for this host and port, so that
  // answers from an earlier request are not used. The second entry then reads
  // host:port:first,second, with IPv6 addresses in brackets.
  curl_slist* list = curl_slist_append(nullptr, ("-" + entry).c_str());
  if (list == nullptr) return false;
  // Handed to the transfer before the second append, so that a failure there does not leak it.
  t.resolve_list = list;
  list = curl_slist_append(t.resolve_list, (entry + ":" + joined).c_str());
  if (list == nullptr) return false;
  t.resolve_list = list;
  curl_easy_setopt(t.easy, CURLOPT_RESOLVE, t.resolve_list);
  return true;
}

struct RuleOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const RuleOrigin&) const = default;
};

std::optional<RuleOrigin> rule_origin(const url::Url& u) {
  if (!u.has_host()) return std::nullopt;
  // The default port is filled in, so an https URL with an explicit 443 and one without a port
  // have the same origin.
  return RuleOrigin{u.scheme, u.host, u.port_or_default()};
}

}  // namespace

TransportSettings settings_from_environment(Millis connect_timeout, Millis total_timeout) {
  TransportSettings s;
  s.connect_timeout = connect_timeout;
  s.total_timeout = total_timeout;
  s.user_agent = user_agent::user_agent();
  s.ca_file = env_value("SSL_CERT_FILE");
  s.ca_dir = env_value("SSL_CERT_DIR");
  return s;
}

// ---- Response ----

Response::Response(std::shared_ptr<detail::Driver> driver, std::shared_ptr<detail::Transfer> transfer)
    : driver_(std::move(driver)), transfer_(std::move(transfer)) {
  std::lock_guard lock(transfer_->mutex);
  status_ = transfer_->status;
  // Past the end of the headers the callbacks leave them alone (trailers are not kept).
  headers_ = std::move(transfer_->headers);
}

// With no driver behind it, the answer must look complete: the buffer is filled and `finished` is
// set, so read_chunk gives the body at once and then the end, without waiting.
Response Response::canned(int status, Headers headers, std::string body) {
  auto transfer = std::make_shared<Transfer>(0);
  transfer->status = status;
  transfer->headers = std::move(headers);
  transfer->buffer = std::move(body);
  transfer->headers_done = true;
  transfer->finished = true;
  return Response(nullptr, std::move(transfer));
}

Response::Response(Response&& other) noexcept
    : driver_(std::move(other.driver_)),
      transfer_(std::move(other.transfer_)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      url_(std::move(other.url_)),
      bodiless_(other.bodiless_) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    release();
    driver_ = std::move(other.driver_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
    bodiless_ = other.bodiless_;
  }
  return *this;
}

Response::~Response() { release(); }

// Works on a moved-from or canned Response too, as each pointer is tested before use. Dropping a
// Response with an unread body withdraws the transfer from the driver.
void Response::release() noexcept {
  if (transfer_) transfer_->give_back_server_slot();
  if (transfer_ && driver_) driver_->remove(std::move(transfer_));
  transfer_.reset();
}

// An empty string means the end of the body. The local copies keep transfer and driver alive
// should the Response be moved or destroyed while this waits.
asio::awaitable<std::expected<std::string, TransportError>> Response::read_chunk() {
  auto transfer = transfer_;
  auto driver = driver_;
  if (!transfer) co_return std::string();
  for (;;) {
    // A wake stored for news we are about to read anyway would only cost a spurious round trip.
    transfer->changed.try_notified();
    std::string chunk;
    bool resume = false;
    bool done = false;
    std::optional<TransportError> failed;
    {
      std::lock_guard lock(transfer->mutex);
      // Buffered bytes go before the finish: if 300 bytes are still held when the connection
      // breaks, this call returns them and the next one returns the error.
      if (!transfer->buffer.empty()) {
        chunk.swap(transfer->buffer);
        resume = transfer->paused;
        transfer->paused = false;
      } else if (transfer->finished) {
        done = true;
        if (transfer->result != CURLE_OK) failed = transfer->failure();
      }
    }
    // Read whole: the connection is back in the library's pool, free for the server's next request.
    if (done) transfer->give_back_server_slot();
    // Outside the lock, since resuming can lead to on_body, which takes the same mutex.
    if (resume) driver->unpause(transfer);
    if (!chunk.empty()) co_return chunk;
    if (failed) co_return std::unexpected(std::move(*failed));
    if (done) co_return std::string();
    // News that came after the check above is stored as a permit, so this returns at once instead
    // of missing it.
    co_await transfer->changed.notified();
  }
}

asio::awaitable<std::expected<std::string, TransportError>> Response::read_all(std::size_t limit) {
  // A HEAD answer may declare the length of a body that is not sent, so the declared length is not
  // held against the limit there.
  if (!bodiless_) {
    if (auto declared = declared_length(headers_); declared && *declared > limit) {
      co_return std::unexpected(too_large(fmt::format("{} bytes declared, at most {} taken", *declared, limit)));
    }
  }
  std::string all;
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return all;
    // all.size() never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a chunk of 2 fits and one of 3 fails.
    if (chunk->size() > limit - all.size()) {
      co_return std::unexpected(too_large(fmt::format("more than {} bytes", limit)));
    }
    all.append(*chunk);
  }
}

asio::awaitable<std::expected<BodySample, TransportError>> Response::read_sample(std::size_t keep) {
  BodySample sample;
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return sample;
    sample.total += chunk->size();
    // With keep at 10, chunks of 8 and 5 bytes leave 8 + 2 bytes in kept and a total of 13. Later
    // chunks are still read, but just counted.
    if (sample.kept.size() < keep) sample.kept.append(*chunk, 0, std::min(keep - sample.kept.size(), chunk->size()));
  }
}

// ---- HttpTransport ----

HttpTransport::HttpTransport(TransportSettings settings, std::shared_ptr<detail::Driver> driver)
    : settings_(std::move(settings)), driver_(std::move(driver)) {
  if (settings_.connections_per_server > 0)
    slots_ = std::make_shared<detail::ServerSlots>(settings_.connections_per_server);
}

HttpTransport::~HttpTransport() = default;

std::expected<std::shared_ptr<HttpTransport>, std::string> HttpTransport::create(TransportSettings settings) {
  if (!global_init()) return std::unexpected(std::string("curl_global_init failed"));
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
    return std::unexpected(std::string("libcurl without TLS support"));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::unexpected(std::string("curl_multi_init failed"));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // The driver owns the multi handle from here on, also when it fails.
  auto driver = detail::Driver::create(multi, settings.executor);
  if (!driver) return std::unexpected(driver.error());
  return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(settings), std::move(*driver)));
}

std::size_t HttpTransport::active_transfers() const { return driver_->active(); }

asio::awaitable<std::expected<Response, TransportError>> HttpTransport::send_once(const Request& request,
                                                                                  const std::string& url,
                                                                                  Millis whole_limit,
                                                                                  Deadline& deadline) {
  detail::ServerSlot slot;
  if (slots_) {
    // This wait has its own limit, apart from the request's, and applies anew to each hop.
    const auto wait = settings_.connection_wait;
    auto taken = co_await slots_->take(url, wait, !detail::reads_only(request.method));
    if (!taken) {
      co_return std::unexpected(TransportError{
          TransportErrorKind::timeout,
          fmt::format("Operation timed out after {} milliseconds waiting for a connection to the server",
                      wait.value_or(Millis(0)).count())});
    }
    slot = std::move(*taken);
  }
  // The request's own time runs from here, once for the request and its redirects.
  if (!deadline) deadline = std::chrono::steady_clock::now() + whole_limit;
  // On a later hop the deadline is already set, so that hop's wait for a slot counts too. With 30
  // s in all and 12 s gone, the hop gets 18 s.
  const auto limit = std::chrono::duration_cast<Millis>(*deadline - std::chrono::steady_clock::now());
  if (limit.count() <= 0)
    co_return std::unexpected(TransportError{
        TransportErrorKind::timeout, fmt::format("Operation timed out after {} milliseconds", whole_limit.count())});
  auto transfer = std::make_shared<Transfer>(settings_.read_ahead);
  {
    std::lock_guard lock(transfer->mutex);
    transfer->server_slot = std::move(slot);
  }
  // A form is sent from a fresh handle: a large upload ran measurably slower from a reused one than from a new one.
  bool configured = false;
  transfer->easy = request.form ? curl_easy_init() : driver_->take_handle(configured);
  auto ready = set_up(*transfer, settings_, request, url, request.method, limit, configured);
  // A return before driver_->add leaves nothing to remove from the driver: the transfer's
  // destructor frees the handle, the form and the lists.
  if (!ready) co_return std::unexpected(TransportError{TransportErrorKind::other, ready.error()});
  if (settings_.resolver) {
    auto target = hop_target(url);
    if (!target) co_return std::unexpected(TransportError{TransportErrorKind::other, "no host to connect to"});
    auto answers = co_await settings_.resolver->resolve(target->host, target->port);
    if (!answers) {
      co_return std::unexpected(TransportError{TransportErrorKind::connect,
                                               "could not resolve host: " + target->host + " | caused by: " +
                                                   answers.error()});
    }
    if (settings_.reroute_for_tests) {
      for (auto& answer : *answers) answer.ip = settings_.reroute_for_tests(answer.ip);
    }
    if (!pin_addresses(*transfer, *target, *answers))
      co_return std::unexpected(TransportError{TransportErrorKind::other, "out of memory"});
  }
  // Made before add, so that each way out of the wait below takes the transfer out of the driver.
  TransferGuard guard{driver_, transfer};
  driver_->add(transfer);
  for (;;) {
    transfer->changed.try_notified();
    bool ready_now = false;
    {
      std::lock_guard lock(transfer->mutex);
      ready_now = transfer->headers_done || transfer->finished;
    }
    if (ready_now) break;
    co_await transfer->changed.notified();
  }
  std::unique_lock lock(transfer->mutex);
  if (!transfer->headers_done) {
    // Looked at before the library's result, which could pass for a connection failure that may be
    // retried; the kind `other` ends the call.
    if (transfer->socket_refused.load()) {
      co_return std::unexpected(TransportError{
          TransportErrorKind::other,
          std::string(kAddressRefusedMarker) + " a connection to an address the resolver did not give"});
    }
    TransportError error = transfer->result != CURLE_OK
                               ? transfer->failure()
                               : TransportError{TransportErrorKind::other, "connection closed without an answer"};
    co_return std::unexpected(std::move(error));
  }
  // Response's constructor locks the same mutex, which is not recursive.
  lock.unlock();
  // Moving the pointer out disarms the guard. A failure after the headers is not reported here but
  // by read_chunk.
  Response response(driver_, std::move(guard.transfer));
  response.bodiless_ = request.method == "HEAD";
  co_return std::move(response);
}

// Three outcomes: an error when the rule refuses, an empty optional when the redirect answer
// itself goes to the caller, a plan when the redirect is followed.
std::expected<std::optional<RedirectPlan>, TransportError> HttpTransport::judge_redirect(
    const Request& request, const Response& response, std::string_view location, unsigned followed) const {
  const auto current = url::parse(request.url);
  std::optional<url::Url> next;
  if (current) next = url::parse(location, &*current);
  // A location that does not parse is shown to the rule as an empty string, so the rule can still
  // fail it; otherwise it is treated as a stop.
  const std::string target = next ? next->href() : std::string();
  const auto verdict = settings_.redirect_rule(RedirectAttempt{target, response.status(), followed + 1});
  if (verdict.action == RedirectAction::fail)
    return std::unexpected(TransportError{TransportErrorKind::other, verdict.error});
  if (verdict.action == RedirectAction::stop || !next) return std::optional<RedirectPlan>();
  RedirectPlan plan;
  plan.url = target;
  plan.method = request.method;
  const int status = response.status();
  // 303 turns all but HEAD into GET, 301 and 302 turn POST alone, and the rest keep method and
  // body: a PUT stays PUT after 302 and becomes GET after 303.
  const bool becomes_get =
      status == 303 ? request.method != "HEAD" : ((status == 301 || status == 302) && request.method == "POST");
  if (becomes_get) {
    plan.method = "GET";
    plan.keep_body = false;
  }
  plan.cross_origin = rule_origin(*current) != rule_origin(*next);
  return std::optional<RedirectPlan>(std::move(plan));
}

asio::awaitable<std::expected<Response, TransportError>> HttpTransport::send(Request request) {
  const Millis limit = request.timeout.value_or(settings_.total_timeout);
  Deadline deadline;
  for (unsigned followed = 0;; ++followed) {
    auto sent = co_await send_once(request, request.url, limit, deadline);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Lives inside the loop body, so it is destroyed before the next hop and its slot is back by
    // then. With one connection per server, a redirect to the same server would otherwise wait for
    // its own slot.
    Response response = std::move(*sent);
    const auto location = find_header(response.headers(), "Location");
    if (!settings_.follow_redirects || !is_redirect_status(response.status()) || !location) {
      response.url_ = request.url;
      co_return std::move(response);
    }
    std::expected<RedirectPlan, std::string> plan;
    // A rule takes the place of plan_redirect, and of max_redirects with it: the hop number it is
    // given is what it can bound the chain by.
    if (settings_.redirect_rule) {
      auto judged = judge_redirect(request, response, *location, followed);
      if (!judged) co_return std::unexpected(std::move(judged.error()));
      if (!*judged) {
        response.url_ = request.url;
        co_return std::move(response);
      }
      plan = std::move(**judged);
    } else {
      plan = plan_redirect(request.url, request.method, response.status(), *location, followed,
                           settings_.max_redirects);
    }
    if (!plan) co_return std::unexpected(TransportError{TransportErrorKind::other, plan.error()});
    request.url = std::move(plan->url);
    request.method = std::move(plan->method);
    if (!plan->keep_body) {
      request.body.reset();
      request.form.reset();
      std::erase_if(request.headers, [](const Header& h) { return iequals(h.name, "Content-Type"); });
    }
    if (plan->cross_origin) {
      // The request itself is edited, so a header dropped here stays dropped even if a later hop
      // leads back to the first origin.
      std::erase_if(request.headers, drop_sensitive);
      for (const auto& name : settings_.origin_bound_headers) {
        std::erase_if(request.headers, [&name](const Header& h) { return iequals(h.name, name); });
      }
    }
  }
}

}  // namespace brimlet::platform::http
