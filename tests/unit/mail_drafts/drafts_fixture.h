#pragma once
// The store fixture for drafts: compose requests built in a line, files made on disk, and rows read back.
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "../mail/mail_fixture.h"
#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

#include "mail/compose/request.h"
#include "mail/op_queue/runner.h"
#include "platform/app_handle.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::test {

// The process runtime that spawned tasks run on.
inline void ensure_runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
}

// Waits (in real time, bounded) for a spawned task to end and takes its result.
template <typename T>
inline rt::JoinResult<T> finish(rt::TaskHandle<T>& handle) {
  for (int i = 0; i < 20000 && !handle.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return run(handle.join());
}

// Polls a condition for up to 20 s of real time.
template <typename F>
bool eventually(F&& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The queue's application handle is set once per process: every test hears "draft-push" through this one tap.
struct DraftPushTap {
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};
inline DraftPushTap& draft_push_tap() {
  static DraftPushTap* tap = [] {
    auto* t = new DraftPushTap;
    auto app = platform::AppHandle::create();
    app.listen("draft-push", [t](const nlohmann::json& payload) {
      std::lock_guard lock(t->mutex);
      t->events.push_back(payload);
    });
    mail::op_queue::set_app_handle(app);
    return t;
  }();
  return *tap;
}

class DraftsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    ensure_runtime();
    MailStoreTest::SetUp();
  }
  static mail::compose::ComposeRequest request(const std::string& subject = "Hello",
                                               const std::string& body = "body text") {
    mail::compose::ComposeRequest r;
    r.to_addr = {{"bob@example.org", std::string("Bob")}};
    r.subject = subject;
    r.body_text = body;
    return r;
  }
  // A file of `size` bytes under the fixture folder.
  std::string file(const std::string& name, std::size_t size) {
    auto path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
  std::string col(const std::string& id, const std::string& column) {
    return q("SELECT COALESCE(" + column + ", 'NULL') FROM messages WHERE id = '" + id + "'");
  }
  std::string folders_of(const std::string& message_id) {
    return q("SELECT COALESCE(group_concat(folder_id || ':' || COALESCE(uid, 'NULL'), ','), '') FROM (SELECT "
             "folder_id, uid FROM message_bridge WHERE message_id = '" + message_id + "' ORDER BY folder_id)");
  }
  std::string body_id(const std::string& id) {
    return q("SELECT id FROM message_bodies WHERE message_id = '" + id + "'");
  }
};

}  // namespace brimlet::test
