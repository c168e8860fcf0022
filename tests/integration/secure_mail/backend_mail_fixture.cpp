/*
 * Prepares a signed-in main account and a command registry, and runs single commands from it
 * against the fake backend. A call is looked up and its arguments checked on the test's thread;
 * then its body runs as a coroutine on the process runtime and its outcome comes back through a
 * future. Progress events arrive apart from that, through a listener that fills a list guarded by
 * a mutex. The data root and the service addresses belong to the whole process, so tests in one
 * program share them, files included.
 */
#include "integration/secure_mail/backend_mail_fixture.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>

#include "commands/areas.h"
#include "data_root/data_root.h"

namespace brimlet::testing {

// The process id in the name keeps test programs that run side by side out of each other's files.
const std::filesystem::path& BackendMailTest::data_root() {
  // The data root is set once per process; its folder goes when the process ends.
  struct Root {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("brimlet-backend-mail-" + std::to_string(::getpid()));
    Root() {
      std::filesystem::create_directories(path / "attachments");
      brimlet::data_root::set(path);
    }
    ~Root() {
      // The overload with an error code does not throw. An exception leaving a destructor would
      // end the program.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // Built at the first call and only once, even if several threads get here together.
  static const Root root;
  return root.path;
}

BackendMailTest::BackendMailTest() {
  // Read once per process, at the first call: the fake's origin is the same for the whole program.
  ::setenv("BRIMLET_ZEPH_STORAGE_URL", (fake().origin() + "/storage").c_str(), 1);
  ::setenv("BRIMLET_ZEPH_SECURE_MAIL_URL", (fake().origin() + "/secure").c_str(), 1);
  ::setenv("BRIMLET_ZEPH_READ_RECEIPT_URL", (fake().origin() + "/receipt").c_str(), 1);
  // Called for its effect: the root has to be set before a command looks for it.
  data_root();
  add_account("acc-1", "alice@example.com");
  add_account("sub-1", "bob@example.com", false);
  pair = fake().issue_tokens("alice@example.com");
  store_pair("acc-1", pair.access, pair.refresh);
  state = std::make_shared<app::AppState>(app::AppState{pool, app});
  commands::register_large_attachment(registry);
  commands::register_secure_mail(registry);
  commands::register_read_receipt(registry);
  // The listener holds its own share of the list and not `this`, so an event that arrives while
  // the test object is being destroyed still writes to live memory. A member missing from the
  // payload is read as empty or 0.
  listener_ = app.listen("mail:large_attachment_progress", [heard = heard_](const nlohmann::json& payload) {
    std::lock_guard lock(heard->mutex);
    heard->events.emplace_back(payload.value("upload_key", ""),
                               Progress{payload.value("percent", 0u), payload.value("uploaded", std::uint64_t{0}),
                                        payload.value("total", std::uint64_t{0})});
  });
}

BackendMailTest::~BackendMailTest() { app.unlisten(listener_); }

namespace {

// The arguments live as long as the call: the body reads them after it first waits.
asio::awaitable<commands::Outcome> run_holding_args(const commands::Registry::Entry* entry,
                                                    commands::CallContext context,
                                                    std::shared_ptr<const nlohmann::json> args) {
  // `view` refers to the JSON behind `args`, which the coroutine frame owns. Waiting for the body
  // here, instead of handing its awaitable on, keeps that frame alive until the body is done.
  commands::Args view(entry->spec->name, *args);
  auto outcome = co_await entry->async(std::move(context), view);
  co_return outcome;
}

}  // namespace

// Blocks until the outcome is there and throws again whatever the body threw. Use it from the
// test's thread, not from the runtime that has to run the body.
commands::Outcome BackendMailTest::call(const std::string& name, nlohmann::json args) {
  return start_call(name, std::move(args)).get();
}

std::future<commands::Outcome> BackendMailTest::start_call(const std::string& name, nlohmann::json args) {
  const auto* entry = registry.find(name);
  // An unknown name is a mistake in the test, so it throws and cannot be taken for a refusal by
  // the command.
  if (!entry) throw std::runtime_error(name + " is not registered");
  if (auto refused = commands::check_args(name, args, entry->params)) {
    // A refusal is returned as a future that is already fulfilled, so callers treat it like any
    // other outcome. The body is never started.
    std::promise<commands::Outcome> done;
    done.set_value(std::unexpected(*refused));
    return done.get_future();
  }
  // The responder does nothing, because the outcome is the coroutine's return value.
  commands::CallContext context{app, "main", state, entry->spec->name, commands::Responder([](commands::Outcome) {}), {}};
  auto held = std::make_shared<const nlohmann::json>(std::move(args));
  return asio::co_spawn(rt::process_runtime().executor(), run_holding_args(entry, std::move(context), std::move(held)),
                        asio::use_future);
}

// An error is either a bare string, which is the key itself, or an object with the key under
// "message". Success gives an empty string.
std::string BackendMailTest::key_of(const commands::Outcome& outcome) {
  if (outcome) return "";
  const auto& v = outcome.error().value;
  return v.is_string() ? v.get<std::string>() : v.value("message", "");
}

std::string BackendMailTest::detail_of(const commands::Outcome& outcome) {
  if (outcome || !outcome.error().value.is_object()) return "";
  return outcome.error().value.value("detail", "");
}

std::vector<FakeRequest> BackendMailTest::requests_under(const std::string& prefix) const {
  auto all = fake().journal();
  std::erase_if(all, [&](const FakeRequest& request) { return !request.path.starts_with(prefix); });
  return all;
}

nlohmann::json BackendMailTest::services_state() const { return fake().control("GET", "/__fake/mail_services"); }

// The row carries the main account's address and is marked as applied.
void BackendMailTest::policy_mail_off() {
  exec("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
       "('cfg', 'alice@example.com', 5, 1, '{\"AllowEmailSync\": false}', 't')");
}

std::filesystem::path BackendMailTest::attachable(const std::string& name, std::uint64_t size) {
  auto path = attachments_root() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 16, '\0');
  // The bytes run 7, 138, 13 and so on. As 131 is odd, all 256 values occur before the pattern
  // repeats, and since the block length is a multiple of 256 it continues unbroken from block to
  // block.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  for (std::uint64_t left = size; left > 0;) {
    // The last piece may be short: 65537 bytes are one full block and one byte. Size 0 leaves an
    // empty file.
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

std::vector<BackendMailTest::Progress> BackendMailTest::progress_of(const std::string& upload_key) const {
  // Events may be added from another thread, so the list is read under its lock and a copy is
  // returned, in order of arrival.
  std::lock_guard lock(heard_->mutex);
  std::vector<Progress> out;
  for (const auto& [key, progress] : heard_->events)
    if (key == upload_key) out.push_back(progress);
  return out;
}

std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and marks the stream as failed, yet its bytes count, so
    // `gcount` decides and not the stream's state. A file that cannot be opened gives the digest
    // of empty input.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first, so 0x3f becomes "3f" and the 32 bytes make 64 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace brimlet::testing
