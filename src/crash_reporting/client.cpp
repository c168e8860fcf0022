/*
 * Keeps the process's one crash client and turns messages, uncaught exceptions and the
 * fatal-signal records of earlier runs into events. Events go through capture, which checks status
 * and consent, merges the scopes, scrubs and hands an envelope to the sender. init has to come
 * first, because it builds the client behind g_client; until consent is set, nothing is queued. A
 * fatal signal is not sent from its handler but written to disk, and settle_records makes an event
 * of it in a later process.
 */
#include "crash_reporting/client.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "crash_reporting/backend_info.h"
#include "crash_reporting/dsn.h"
#include "crash_reporting/event.h"
#include "crash_reporting/fatal_record.h"
#include "crash_reporting/scope.h"
#include "crash_reporting/scrub.h"
#include "crash_reporting/sender.h"
#include "app/build_info.h"
#include "logging/log.h"
#include "platform/folders.h"

#ifndef BRIMLET_CRASH_REPORT_DSN
#define BRIMLET_CRASH_REPORT_DSN ""
#endif

namespace brimlet::crash_reporting {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::crash_reporting";
constexpr std::string_view kClientName = "brimlet.native/1";

struct Client {
  Dsn dsn;
  std::string dsn_text;
  EventBase base;
  bool debug = false;
  std::filesystem::path crash_folder;
  std::unique_ptr<Sender> sender;
};

// Built once by init, alive until the process ends (the hooks may run during exit).
Client* g_client = nullptr;
// Kept outside Client because init fills it before it parses the DSN, so release() has an answer
// even when the client ends up failed.
std::string g_release;
// Starts false, so an event raised before the first set_consent(true) is dropped, not held back
// for later.
std::atomic<bool> g_consent{false};
// Set by on_terminate and read by on_fatal_signal, which may run on the abort that ends
// on_terminate.
std::atomic<bool> g_terminating{false};
std::terminate_handler g_previous_terminate = nullptr;

// Guards the paths of records handed to the sender whose outcome is still open. settle_records
// runs on each set_consent call, and without this set a second call could queue the same record
// again.
std::mutex g_records_lock;
std::set<std::string> g_records_in_flight;

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The acquire load pairs with the release store in set_consent. Callers also rely on the null test
// here before they read g_client->base.
bool may_send() noexcept { return g_client != nullptr && enabled() && g_consent.load(std::memory_order_acquire); }

// The event joins the thread's scopes, passes the before-send hook and is queued.
bool capture(nlohmann::json event, PostDone done = {}) {
  // On this return `done` is dropped uncalled, so a caller that keeps books, as settle_records
  // does, has to undo them itself.
  if (!may_send() || !g_client->sender) return false;
  apply_scopes(event);
  // Scrubbing comes after the scopes are merged, so that tags and extras taken from them are
  // scrubbed too.
  scrub_event(event);
  if (g_client->debug) logging::debug(kTarget, "[crash] 이벤트 전송 대기: {}", event.value("event_id", ""));
  return g_client->sender->enqueue(envelope(event, g_client->dsn_text), std::move(done));
}

void send_message(EventLevel level, std::string_view message, std::string_view window_label) {
  if (!may_send()) return;
  // The tag has to be on the scope before capture runs, since capture is where scopes are merged
  // into the event.
  TemporaryScope scope;
  scope.set_tag("window_label", window_label);
  capture(message_event(g_client->base, level, message, unix_now()));
}

// Addresses come innermost first, and `skip` drops that many from the front; on_terminate passes 1
// to leave out the capturing call. An address that dladdr cannot place is kept with an empty
// module, so the order of the stack stays whole.
std::vector<Frame> current_frames(int skip) {
  void* addresses[kMaxRecordFrames];
  int count = ::backtrace(addresses, static_cast<int>(kMaxRecordFrames));
  std::vector<Frame> frames;
  for (int i = skip; i < count; ++i) {
    Frame frame;
    frame.address = reinterpret_cast<std::uintptr_t>(addresses[i]);
    Dl_info info{};
    if (::dladdr(addresses[i], &info) != 0 && info.dli_fname != nullptr) {
      frame.module = bare_file_name(info.dli_fname);
      frame.image_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Turns "St13runtime_error" into "std::runtime_error", for example, and falls back to the raw name
// when demangling fails. The demangler allocates its result with malloc, hence std::free as the
// deleter.
std::string demangled(const char* name) {
  if (name == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

void on_terminate() {
  // Must be stored before anything below can reach abort, or the SIGABRT handler could not tell
  // this abort from a plain one.
  g_terminating.store(true);
  if (may_send()) {
    std::string type = "std::terminate";
    std::string value = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
      type = demangled(abi::__cxa_current_exception_type() ? abi::__cxa_current_exception_type()->name() : nullptr);
      // Rethrowing into a local try is the way to reach what(). A thrown int has none and gets the
      // fixed text, but its type is still reported as "int".
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        value = e.what();
      } catch (...) {
        value = "uncaught exception of unknown type";
      }
    }
    capture(exception_event(g_client->base, EventLevel::fatal, type, value, current_frames(1), unix_now(),
                            "terminate"));
    // The process ends right after this, so the event gets up to two seconds to leave.
    g_client->sender->flush(std::chrono::seconds(2));
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

struct FatalSignal {
  int number;
  // The action in place before install_hooks, which on_fatal_signal puts back.
  struct sigaction previous;
};
FatalSignal g_fatal_signals[] = {{SIGSEGV, {}}, {SIGBUS, {}}, {SIGFPE, {}}, {SIGILL, {}}, {SIGABRT, {}}};

void on_fatal_signal(int number) {
  // An abort after std::terminate was already reported with its exception.
  if (!(number == SIGABRT && g_terminating.load())) write_fatal_record(number);
  // The earlier action is restored before the signal is raised again, so the process then ends as
  // it would have without the hook. Raising it with this handler still installed would only enter
  // the handler again.
  for (auto& fatal : g_fatal_signals) {
    if (fatal.number != number) continue;
    ::sigaction(number, &fatal.previous, nullptr);
    ::raise(number);
    return;
  }
}

void install_hooks() {
  g_previous_terminate = std::set_terminate(&on_terminate);
  // A stack overflow leaves no stack for the handler: the main thread gets one of its own.
  static char alternate_stack[64 * 1024];
  // sigaltstack acts on the calling thread alone, which here is the thread that runs init.
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  for (auto& fatal : g_fatal_signals) {
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK selects the alternate stack. SA_NODEFER leaves the signal unblocked while its
    // handler runs, so the raise in on_fatal_signal takes effect at once.
    action.sa_flags = SA_NODEFER | SA_ONSTACK;
    ::sigaction(fatal.number, &action, &fatal.previous);
  }
}

std::string kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return names.release;  // the nodename (the host's name) is never read
}

// Unset and set-but-empty differ: an empty override still replaces the build's DSN, parse_dsn
// refuses it, and init ends with the failed status.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The file goes first and the mark second; the other way round, a concurrent settle_records could
// find the file unmarked and queue it again.
void forget_record(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::lock_guard lock(g_records_lock);
  g_records_in_flight.erase(path.string());
}

// Earlier crashes: sent once the user agreed, deleted unsent otherwise. A record stays on disk until the service
// has taken or refused it for good, so a crash met with no network is sent at a later start.
void settle_records() {
  if (g_client == nullptr || g_client->crash_folder.empty()) return;
  // Read once, so that one pass treats all its records by the same answer.
  const bool granted = g_consent.load();
  for (const auto& path : list_fatal_records(g_client->crash_folder)) {
    {
      std::lock_guard lock(g_records_lock);
      // A record in flight is left to its callback, even when consent has since been withdrawn.
      if (g_records_in_flight.contains(path.string())) continue;
    }
    if (!granted || !enabled()) {
      // Only missing consent deletes the record; with consent given but the client not enabled,
      // the file stays.
      if (!granted) forget_record(path);
      continue;
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    std::optional<FatalRecord> record;
    if (!ec && size <= kMaxRecordBytes) {
      std::string text(size, '\0');
      if (FILE* file = std::fopen(path.c_str(), "rb")) {
        // Cut to what was really read: a short read then lacks the closing line and
        // parse_fatal_record refuses it.
        text.resize(std::fread(text.data(), 1, text.size(), file));
        std::fclose(file);
        record = parse_fatal_record(text);
      }
    }
    if (!record) {
      logging::warn(kTarget, "[crash] 읽을 수 없는 크래시 기록 삭제: {}", path.filename().string());
      forget_record(path);
      continue;
    }
    EventBase base = g_client->base;
    // The crash belongs to the release that wrote the record: one left by 1.4.0 and sent by 1.5.0
    // is still reported under 1.4.0.
    if (!record->release.empty()) base.release = record->release;
    auto event = exception_event(base, EventLevel::fatal, signal_name(record->signal),
                                 "fatal signal " + std::to_string(record->signal), record->frames,
                                 static_cast<double>(record->unix_seconds), "signalhandler");
    {
      // Marked before capture, because the callback may run before capture returns. The lock is
      // released first, since the callback takes the same non-recursive mutex.
      std::lock_guard lock(g_records_lock);
      g_records_in_flight.insert(path.string());
    }
    auto settled = [path](const PostOutcome& outcome) {
      if (outcome.settled()) {
        forget_record(path);
      } else {
        std::lock_guard lock(g_records_lock);
        g_records_in_flight.erase(path.string());
      }
    };
    // Nothing was queued, so the mark is taken back and the file waits for the next pass.
    if (!capture(std::move(event), std::move(settled))) {
      std::lock_guard lock(g_records_lock);
      g_records_in_flight.erase(path.string());
    }
  }
}

}  // namespace

std::string release_name(std::string_view version) { return "brimlet-desktop@" + std::string(version); }

bool debug_enabled(const std::optional<std::string>& value) noexcept { return value.has_value() && *value == "1"; }

void init(InitOptions options) {
  if (g_client != nullptr) return;
  g_release = release_name(options.version);
  // An override wins even when it does not parse; there is no fallback to the build's DSN.
  std::optional<Dsn> dsn = options.dsn_override ? parse_dsn(*options.dsn_override, true) : parse_dsn(options.dsn);
  if (!dsn) {
    STATUS.store(static_cast<std::uint8_t>(Status::failed), std::memory_order_release);
    return;
  }
  auto client = std::make_unique<Client>();
  client->dsn = *dsn;
  client->dsn_text = options.dsn_override.value_or(options.dsn);
  client->base = EventBase{g_release, "prod", kernel_release()};
  client->debug = debug_enabled(options.debug);
  client->sender = std::make_unique<Sender>(
      SenderOptions{.url = dsn->envelope_url(), .auth_header = dsn->auth_header(kClientName)});
  if (!options.crash_folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.crash_folder, ec);
    std::filesystem::permissions(options.crash_folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    // Without a usable folder the client still sends events, but fatal signals leave no record.
    if (std::filesystem::is_directory(options.crash_folder, ec)) {
      client->crash_folder = options.crash_folder;
      prepare_fatal_records(options.crash_folder, g_release);
    }
  }
  g_client = client.release();
  set_message_sender(&send_message);
  if (options.install_hooks) install_hooks();
  // Stored last with release order, so a thread that acquires the active status also sees the
  // finished client.
  STATUS.store(static_cast<std::uint8_t>(Status::active), std::memory_order_release);
}

void init() {
  InitOptions options;
  options.dsn = BRIMLET_CRASH_REPORT_DSN;
  options.dsn_override = env_value(kDsnOverrideVariable);
  options.debug = env_value(kDebugVariable);
  options.version = std::string(app::app_version());
  if (auto folder = platform::crash_dir()) options.crash_folder = *folder;
  init(std::move(options));
}

void set_consent(bool granted) {
  // Stored before settle_records, which reads it to choose between sending and deleting.
  g_consent.store(granted, std::memory_order_release);
  settle_records();
}

bool consent() noexcept { return g_consent.load(std::memory_order_acquire); }

const std::string& release() { return g_release; }

void shutdown(std::chrono::milliseconds bound) {
  if (g_client == nullptr || !g_client->sender) return;
  g_client->sender->flush(bound);
  g_client->sender->stop();
}

void capture_backend_warning(std::string_view source, std::string_view message) {
  // Needed here although capture tests again: g_client->base is read before capture is entered.
  if (!may_send()) return;
  TemporaryScope scope;
  scope.set_tag("backend_source", source);
  capture(message_event(g_client->base, EventLevel::warning, message, unix_now()));
}

void capture_backend_info(std::string_view source, std::string_view message, const Extras& extras) {
  if (!may_send()) return;
  TemporaryScope scope;
  scope.set_tag("backend_source", source);
  for (const auto& [name, value] : extras) scope.set_extra(name, value);
  capture(message_event(g_client->base, EventLevel::info, message, unix_now()));
}

}  // namespace brimlet::crash_reporting
