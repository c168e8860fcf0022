// Outside inputs: mailto links read into compose fields, the gate's hold-and-drain order, sign-in callbacks and
// second launches (whose relative .eml paths belong to the launching process's folder).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rt/runtime.h"
#include "rt/task.h"
#include "startup_input/gate.h"
#include "startup_input/mailto.h"

namespace brimlet::startup_input {
namespace {

// The first row shows the line-break rules: in the subject CRLF becomes one space, in the body
// CRLF and a lone CR each become "\n". Lists are split before decoding, so "ann%2Cbob" stays one
// entry while "ann,bob" becomes "ann, bob". A "to" field adds to the address, repeated bcc fields
// are joined, the last subject wins and an empty one counts as absent. A byte that is not UTF-8
// turns into the replacement character, and another scheme gives no fields at all.
TEST(Mailto, ReadsAddressesSubjectAndBodyAsTheLinkGivesThem) {
  struct Case {
    const char* link;
    std::optional<MailtoFields> expected;
  } cases[] = {
      {"MAILTO:ann,bob?CC=cy&subject=Hi%0D%0Athere&body=l1%0D%0Al2%0Dl3",
       MailtoFields{"ann, bob", "cy", std::nullopt, "Hi there", "l1\nl2\nl3"}},
      {"mailto:?subject=", MailtoFields{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"mailto:ann%2Cbob", MailtoFields{"ann,bob", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"  mailto:a+b@x.test?to=c@x.test&bcc=d&bcc=e&&subject=one&subject=two  ",
       MailtoFields{"a+b@x.test, c@x.test", std::nullopt, "d, e", "two", std::nullopt}},
      // A link cannot smuggle header lines through the address or the subject.
      {"mailto:ann%0D%0ABcc:%20eve@x.test?subject=a%0Ab",
       MailtoFields{"ann Bcc: eve@x.test", std::nullopt, std::nullopt, "a b", std::nullopt}},
      {"mailto:%FF", MailtoFields{"\xEF\xBF\xBD", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"https://x.test/", std::nullopt},
      {"mail:ann", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mailto(c.link), c.expected) << c.link;
}

// Both results are dereferenced unchecked, so pass only texts that parse and that the gate accepts
// as input.
StartupInput url_input(const char* text) { return *StartupInput::from_url(*parse_absolute_url(text)); }

TEST(Gate, HoldsInArrivalOrderDropsDuplicatesAndTakesInputsSubmittedDuringTheDrain) {
  StartupInputGate gate;
  // An empty return means the gate kept the input; a returned value, as after the drain below,
  // means the submitter has to handle it.
  EXPECT_FALSE(gate.submit(url_input("mailto:a")).has_value());
  EXPECT_FALSE(gate.submit(url_input("brimlet://auth?state=s")).has_value());
  EXPECT_FALSE(gate.submit(url_input("mailto:a")).has_value());  // duplicate while waiting
  EXPECT_FALSE(gate.submit(StartupInput{EmlInput{"/tmp/x.eml"}}).has_value());

  std::vector<std::string> seen;
  // The handler submits to the same gate, so drain must not hold a lock that submit needs while it
  // calls the handler.
  std::size_t count = gate.drain([&](const StartupInput& input) {
    seen.emplace_back(input.kind());
    // Submitted while the first input is being handed on: the drain takes it after the earlier ones.
    if (seen.size() == 1) {
      // The gate still holds inputs at this point; it turns to drained only once the queue has run
      // empty.
      EXPECT_FALSE(gate.submit(url_input("mailto:late")).has_value());
    }
  });
  // Three distinct inputs were waiting, since the second "mailto:a" was dropped, and the late one
  // makes four.
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(seen, (std::vector<std::string>{"mailto", "brimlet", "eml", "mailto"}));
  EXPECT_EQ(gate.state(), StartupInputGate::State::drained);

  // Drained: every input comes back to its submitter, duplicates included; a second drain does nothing.
  EXPECT_TRUE(gate.submit(url_input("mailto:a")).has_value());
  EXPECT_TRUE(gate.submit(url_input("mailto:a")).has_value());
  EXPECT_EQ(gate.drain([](const StartupInput&) { FAIL(); }), 0u);
}

TEST(Gate, FileUrlsBecomeEmlInputsAndKindsFollowTheScheme) {
  auto file = StartupInput::from_url(*parse_absolute_url("file:///home/a/My%20Mail.eml"));
  ASSERT_TRUE(file.has_value());
  // The path is percent-decoded, so "%20" is a space by the time the file is opened.
  EXPECT_EQ(std::get<EmlInput>(file->value).path, "/home/a/My Mail.eml");
  // A file URL that names a host is not a local path and gives no input.
  EXPECT_FALSE(StartupInput::from_url(*parse_absolute_url("file://server.test/share/x.eml")).has_value());
  EXPECT_EQ(url_input("HTTPS://x.test").kind(), "url");
  EXPECT_EQ(url_input("Mailto:a").kind(), "mailto");
}

class Dispatching : public ::testing::Test {
 protected:
  Dispatching() {
    // The runtime belongs to the process and outlives each fixture, so only the first one installs
    // it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    app_.create_window("main");
    // The seams are shared by the whole process; each fixture points them at its own state before
    // its test runs.
    seams().pending_sign_ins = [this] { return pending_; };
    seams().open_eml_viewer_window = [this](platform::AppHandle,
                                            std::string path) -> asio::awaitable<std::expected<void, error::IpcError>> {
      // The dispatcher may run this on a runtime thread while the test polls opened(), so both
      // take the mutex.
      std::lock_guard lock(mutex_);
      opened_.push_back(path);
      co_return std::expected<void, error::IpcError>{};
    };
    dir_ = std::filesystem::temp_directory_path() / ("brimlet-inputs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "launcher");
    // The upper-case suffix has to count as .eml, while the second file has it only in the middle
    // of its name and must not be opened.
    std::ofstream(dir_ / "launcher" / "Note.EML") << "x";
    std::ofstream(dir_ / "launcher" / "notes.eml.txt") << "x";
  }
  ~Dispatching() override { std::filesystem::remove_all(dir_); }

  // Plays the waiting side of a sign-in: the sender is filed under its state, and the caller keeps
  // the receiver to see how the callback completes it.
  rt::OneshotReceiver<SignInResult> pend(const std::string& state) {
    auto [tx, rx] = rt::oneshot<SignInResult>();
    std::lock_guard lock(pending_->mutex);
    pending_->by_state.emplace(state, std::move(tx));
    return std::move(rx);
  }
  // Blocks until the entry is completed. A sender dropped without a result is reported as "closed"
  // instead of dereferencing an empty value.
  SignInResult take(rt::OneshotReceiver<SignInResult>& rx) {
    auto got = rt::block_on(rt::process_runtime().executor(), rx.receive());
    EXPECT_TRUE(got.has_value());
    return got ? *got : SignInResult(std::unexpected(std::string("closed")));
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  platform::AppHandle app_ = platform::AppHandle::create();
  std::shared_ptr<PendingSignIns> pending_ = std::make_shared<PendingSignIns>();
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(Dispatching, SignInCallbacksCompleteTheirPendingEntryOnce) {
  auto with_code = pend("S1");
  dispatch_startup_input(app_, url_input("brimlet://auth?state=S1&code=C%2B1"));
  // The code is percent-decoded once, so "C%2B1" arrives as "C+1".
  EXPECT_EQ(take(with_code), SignInResult("C+1"));
  EXPECT_TRUE(app_.window("main")->focused);

  auto denied = pend("S2");
  // The single-slash form and the authorize name are accepted too, and an error wins even when a
  // code comes with it.
  dispatch_startup_input(app_, url_input("brimlet:/authorize?state=S2&error=denied&code=C"));
  EXPECT_EQ(take(denied), SignInResult(std::unexpected(std::string("authorize error: denied"))));

  auto no_code = pend("S3");
  dispatch_startup_input(app_, url_input("brimlet://auth?state=S3"));
  // A callback with neither code nor error still completes the entry, so the sign-in ends with a
  // message instead of waiting on.
  EXPECT_EQ(take(no_code), SignInResult(std::unexpected(std::string("code 누락"))));

  // Repeated callbacks and other paths find no entry; the pending one stays.
  auto waiting = pend("S4");
  // The first callback removed S1, so its repeat finds nothing; the next link carries a pending
  // state but is not a sign-in address.
  dispatch_startup_input(app_, url_input("brimlet://auth?state=S1&code=again"));
  dispatch_startup_input(app_, url_input("brimlet://settings?state=S4&code=C"));
  std::lock_guard lock(pending_->mutex);
  EXPECT_EQ(pending_->by_state.size(), 1u);
}

TEST_F(Dispatching, SecondLaunchResolvesRelativeEmlPathsAgainstTheLaunchingFolder) {
  ASSERT_EQ(startup_inputs().drain([](const StartupInput&) {}), 0u);  // the process gate is open from here on
  const auto canonical = std::filesystem::canonical(dir_ / "launcher" / "Note.EML").string();
  // The running instance's own folder is elsewhere; the file exists only where the launch happened.
  handle_second_launch(app_, {"brimlet", "Note.EML", "notes.eml.txt", "https://x.test/"}, dir_ / "launcher");
  ASSERT_TRUE(rt::block_on(rt::process_runtime().executor(), []() -> asio::awaitable<bool> { co_return true; }()));
  // Opening happens asynchronously, so the test polls for at most 200 * 5 ms, one second, and
  // stops at the first path.
  for (int i = 0; i < 200 && opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(opened(), (std::vector<std::string>{canonical}));
}

TEST_F(Dispatching, SecondLaunchWithNothingToHandOnFocusesTheMainWindowUnlessItIsALoginItem) {
  (void)startup_inputs().drain([](const StartupInput&) {});
  // The login-item case runs first, while the new window is still unfocused; after the other
  // launch the flag would already be set and this check could not tell the two apart.
  handle_second_launch(app_, {"brimlet", "--autostart"}, dir_);
  EXPECT_FALSE(app_.window("main")->focused);
  handle_second_launch(app_, {"brimlet", "notes.txt"}, dir_);
  EXPECT_TRUE(app_.window("main")->focused);
}

}  // namespace
}  // namespace brimlet::startup_input
