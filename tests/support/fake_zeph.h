#pragma once
// The fake Zeph backend (tests/fakes/zeph/fake_zeph.py) as a test sees it: one process per FakeZeph, started on
// free loopback ports in a temporary folder, stopped by the destructor. Three listeners: the main HTTPS origin
// (API base, mailbox base, GraphQL, notice document), a second HTTPS origin with the same routes (cross-origin
// redirects), and a plain-http one (https-to-http redirects). Every request is journalled; answers can be scripted
// per path or per GraphQL operation. The control calls go to "/__fake/" and block until the fake has answered.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::testing {

struct FakeZephOptions {
  // The Dovecot peer that "/v1/auth/verifying/imap" logs in to (plain port, LOGIN after STARTTLS when offered).
  // Unset: the mail_peers fixture's IMAP server when BRIMLET_PEERS_DIR is set, else the host and port the request
  // names (loopback only).
  std::optional<std::pair<std::string, int>> imap{};
  // Lifetime of the access and refresh JWTs the fake issues (registration, refresh, issue_tokens).
  std::chrono::seconds access_lifetime{3600};
  std::chrono::seconds refresh_lifetime{30 * 24 * 3600};
};

// One scripted answer. Fields left at their defaults do nothing; an answer with status 0 lets the fake's own
// route answer after the delay (a slow real answer).
struct FakeAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};           // sent verbatim
  std::optional<std::string> bytes{};          // sent verbatim, any bytes (a compressed body)
  std::optional<nlohmann::json> json{};        // sent as application/json
  std::size_t body_size = 0;                   // a filler body of this many bytes, streamed (a huge 5xx); a
                                               // `body` given too goes before it, `body_tail` after it
  std::optional<std::string> body_tail{};
  bool chunked = false;                        // Transfer-Encoding: chunked, so the length is not declared
  std::chrono::milliseconds delay{0};          // before the status line (with `apply`: after the work is done)
  bool hang = false;                           // never answers; holds the connection until the client drops it
  bool drop = false;                           // closes the connection without an answer (with `apply`: after
                                               // the work is done)
  std::chrono::milliseconds close_after{0};    // answers, then closes the connection this long after, idle
  std::size_t trickle_bytes = 0;               // body sent in pieces of this size...
  std::chrono::milliseconds trickle_every{0};  // ...with this pause between them
  std::optional<std::string> redirect{};       // Location; "{main}", "{other}", "{plain}" stand for the origins
  std::optional<std::size_t> truncate_after{}; // the full Content-Length declared, this many bytes sent, closed
  bool numbered = false;                       // each "{n}" in `body` is the number of requests answered so far
  int times = 1;                               // how many requests it answers; 0: every request from now on
  bool apply = false;                          // the route acts on the request first (the server did the work),
                                               // then this answer goes out instead of the route's own (with
                                               // `hang`, none goes out); with no status or body of its own,
                                               // the route's answer goes out (late, with `delay`)
  bool only_if_done = false;                   // with `apply`: this answer only when the route did the work (a
                                               // 2xx); a request it refused gets the route's own refusal
  // The DAV side: another client's edit made just before the request is carried out ({"uid", "marker",
  // "unreadable"?}, as POST /__fake/dav/other takes it).
  std::optional<nlohmann::json> other_first{};
};

// Which requests a script answers; empty fields match anything.
struct FakeMatch {
  std::string method{};     // "GET", "POST", ...
  std::string path{};       // exact path without query ("/v1/provisioning/appconfig"); a trailing '*' is a prefix
  std::string operation{};  // GraphQL: operationName or the first field ("RefreshReworkToken", "obtainAccessToken")
  std::string origin{};     // "main", "other" or "plain"
};

struct FakeTokens {
  std::string access;
  std::string refresh;
};

// One request the fake received, as it saw it. Bodies are kept up to 64 KiB; longer ones are counted and hashed
// (multipart bodies part by part: a form built again has a new boundary, so only its parts compare).
struct FakeRequest {
  std::int64_t id = 0;
  std::string origin;  // "main", "other", "plain"
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;                                           // first 64 KiB (chunked bodies decoded)
  std::uint64_t body_size = 0;
  std::string body_sha256;  // empty for multipart bodies and with "hash_uploads" off
  std::string operation;                 // GraphQL operation, else empty
  nlohmann::json variables;              // GraphQL variables, else null
  nlohmann::json parts;                  // multipart: [{name, filename, content_type, size, sha256, value?}]
  nlohmann::json payload;                // registration: the opened payload; else null
  nlohmann::json issued;                 // registration: {"access", "refresh"} the fake answered; else null
  std::string error;                     // why the fake refused it (bad envelope, bad token, ...)
  int status = 0;                        // what it answered (0: no answer: hang, drop, client gone)
  double started = 0, ended = 0;         // seconds on the fake's monotonic clock
  int in_flight = 0;                     // requests in flight when this one arrived, itself included
  int client_port = 0;                   // the client's end of the connection: one per connection
  bool cut = false;                      // its answer was cut off before its end (the status is the head's)

  // The first value of a header, compared without case.
  std::optional<std::string> header(const std::string& name) const;
};

class FakeZeph {
 public:
  explicit FakeZeph(FakeZephOptions options = {});
  ~FakeZeph();
  FakeZeph(const FakeZeph&) = delete;
  FakeZeph& operator=(const FakeZeph&) = delete;

  // Origins without a trailing slash: "https://127.0.0.1:<port>".
  std::string origin() const;
  std::string other_origin() const;
  std::string plain_origin() const;  // "http://127.0.0.1:<port>"
  std::string api_base() const { return origin() + "/v1"; }       // BRIMLET_ZEPH_API_URL
  std::string mailbox_base() const { return origin() + "/mailbox"; }  // BRIMLET_ZEPH_MAILBOX_URL
  std::string graphql_url() const { return origin() + "/graphql"; }
  std::string notice_url() const { return origin() + "/notice.json"; }
  std::string gmail_base() const { return origin() + "/google/gmail/v1/users/me"; }  // BRIMLET_GMAIL_API_URL
  // The certificate all three listeners' TLS is made with (also the mail peers' when they run): trust it alone.
  std::string ca_file() const;
  pid_t pid() const { return pid_; }  // the fake's process (its memory can be read in /proc)
  // Variables for a program under test: the backend's two base URLs, the Google Calendar and Tasks bases and
  // SSL_CERT_FILE.
  std::map<std::string, std::string> environment() const;

  // Scripts, first match first; answers of one script are used in order, each for its `times`.
  void script(const FakeMatch& match, std::vector<FakeAnswer> answers);
  void script(const std::string& path, std::vector<FakeAnswer> answers) { script(FakeMatch{.path = path}, std::move(answers)); }
  void script_operation(const std::string& operation, std::vector<FakeAnswer> answers) {
    script(FakeMatch{.path = "/graphql", .operation = operation}, std::move(answers));
  }
  void clear_scripts();
  // The fake's state as a new fake has it (scripts, journal, data, settings), its keys and listeners kept.
  void reset();

  // Backend data.
  void set_appconfig(const std::string& email, const nlohmann::json& entries);           // answered in data.appconfig
  void refuse_appconfig(const std::string& email, nlohmann::json code, const std::string& message);
  void set_workspace(const std::string& workspace_id, const nlohmann::json& config);
  void set_ipcheck(bool allowed, const std::string& reason = {});
  // The body of "GET /mailbox/member?imapinfo=true", sent as it is written (numbers keep their spelling).
  void set_member(const std::string& body);
  void set_notice(const std::string& body, std::optional<std::string> etag);  // no ETag header when none
  void set_imap(const std::string& host, int port);
  // The Gmail mailbox of mailbox["email"] replaced: "messages" (records with "id", "threadId", "labelIds",
  // "internalDate" in ms, "headers", "raw", ...), user "labels", "history_id", "drafts" (ids), "send_as" (the
  // settings/sendAs records).
  void set_gmail_mailbox(const nlohmann::json& mailbox);
  nlohmann::json gmail_state(const std::string& email) const;  // {"exists", "history_id", "labels", "messages"}
  // A Google access token of the address that the Gmail routes accept.
  std::string gmail_token(const std::string& email);
  // {"email", "add", "delete", "relabel"}: recorded changes; answers {"history_id"}.
  nlohmann::json gmail_change(const nlohmann::json& change);
  // {"email", "expire", "floor", "omit_history_id"}.
  void gmail_history(const nlohmann::json& settings);
  // Settings: "access_lifetime_s", "refresh_lifetime_s", "obtain_lifetime_s", "obtain_expires_format"
  // ("seconds", "ms", "rfc3339", "absent"), "key_version", "public_key_shape" ("data" or "flat").
  void configure(const nlohmann::json& settings);

  // Tokens the fake accepts ("JWT <access>"): HS256 JWTs with sub, typ, iat, exp, jti.
  FakeTokens issue_tokens(const std::string& subject, std::optional<std::chrono::seconds> access_lifetime = {});
  void expire_access(const std::string& access_token);   // refused from now on as expired
  void expire_subject(const std::string& subject);       // every access token of the subject issued so far
  void kill_refresh(const std::string& refresh_token);   // RefreshReworkToken answers "Token has been revoked"
  std::string public_key_pem() const;
  std::string key_version() const;

  // The journal of requests (control calls left out), oldest first; `since`: only ids above it.
  std::vector<FakeRequest> journal(std::int64_t since = 0) const;
  std::vector<FakeRequest> journal_for(const std::string& path) const;
  void clear_journal();
  int max_in_flight() const;  // most requests in flight at once since the start or the last clear_journal

  // An outage: the backend's process ends, closing its listeners and cutting the requests in flight; its data,
  // scripts and journal end with it. Control calls fail until it is back.
  void stop_backend();
  // Back after an outage: a new process on the same ports with the same keys (tokens issued before stay valid),
  // its data as a new fake has it.
  void start_backend();

  // Sends a control call; the parsed answer, or throws std::runtime_error.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const;

  // A Retry-After / Date value: now plus `from_now`, in IMF-fixdate form.
  static std::string http_date(std::chrono::seconds from_now);

 private:
  struct Control;
  void start(const FakeZephOptions& options);
  void end_process();
  void stop();
  void hold_ports();
  void release_ports();

  FakeZephOptions options_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int main_port_ = 0, other_port_ = 0, plain_port_ = 0;
  std::vector<int> held_ports_;  // sockets bound to the ports during an outage, never listening
  std::string ca_file_;
  std::unique_ptr<Control> control_;
};

}  // namespace brimlet::testing
