// The control API of the fake backend does what the client's tests will lean on: scripted misbehaviour in order,
// tokens that expire, rotate and die, a journal that shows overlap, and uploads read as a stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <string>
#include <thread>

#include "probe.h"
#include "support/fake_zeph.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;

int port_of(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// A listening socket of this process on the loopback `port`, or -1 with errno set.
int listen_on(int port) {
  // SO_REUSEADDR is not set, so the bind below fails when another socket holds the port. The tests
  // rely on that failure as their sign that the port is taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The || stops at the first call that fails, so listen runs on a bound socket, and both failures
  // share one cleanup.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    // close may overwrite errno, so the reason for the failure is kept across it for the caller to
    // read.
    const int failed = errno;
    ::close(fd);
    errno = failed;
    return -1;
  }
  // The descriptor now belongs to the caller, who has to close it to free the port.
  return fd;
}

// GoogleTest builds a new fixture object for each test, so each one has its own FakeZeph with its
// own journal and scripts. The exact journal sizes expected below depend on that.
class FakeZephControl : public ::testing::Test {
 protected:
  // Without an HTTP answer the status is 0 and `result` holds the curl code, which is how the
  // tests tell an outage, a drop and a timeout from a refusal. Tests that expect no answer pass a
  // short timeout instead of waiting out the 20 s.
  ProbeAnswer get(const std::string& url, std::vector<std::string> headers = {}, std::chrono::milliseconds timeout = 20s) {
    return probe({.url = url, .headers = std::move(headers), .timeout = timeout}, fake.ca_file());
  }
  // The token goes into the Authorization header whatever its kind: the refresh mutation is sent
  // with a refresh token here, other operations with an access token. The variables are an empty
  // object.
  ProbeAnswer graphql(const std::string& query, const std::string& token) {
    return probe({.method = "POST",
                  .url = fake.graphql_url(),
                  .headers = {"Content-Type: application/json", "Authorization: JWT " + token},
                  .body = nlohmann::json{{"query", query}, {"variables", nlohmann::json::object()}}.dump()},
                 fake.ca_file());
  }

  FakeZeph fake;
};

// Each request to the path takes the next scripted answer, so the order of the get calls is the
// test itself. The script covers eight requests (503 counts twice), and the ninth reaches the real
// route.
TEST_F(FakeZephControl, ScriptedAnswersComeInOrderThenTheRouteAnswers) {
  const std::string path = "/v1/echo/flaky";
  // The date is made once and kept, because a second call could give another second and the header
  // is compared as exact text.
  const std::string date = FakeZeph::http_date(5s);
  fake.script(path, {{.status = 503, .times = 2},
                     {.status = 429, .headers = {{"Retry-After", date}}},
                     {.status = 302, .redirect = "{other}/v1/echo/landed"},
                     {.status = 307, .redirect = "{plain}/v1/echo/landed"},
                     {.status = 502, .body_size = 8u << 20},
                     {.status = 200, .body = std::string(1000, 'y'), .trickle_bytes = 250, .trickle_every = 100ms},
                     {.drop = true}});
  const std::string url = fake.origin() + path;
  EXPECT_EQ(get(url).status, 503);
  EXPECT_EQ(get(url).status, 503);
  const auto limited = get(url);
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(limited.has_header("Retry-After: " + date)) << limited.headers;
  // The probe must not follow redirects: the Location header is read from the 302 itself, and a
  // followed request would also add an entry to the journal counted below.
  EXPECT_TRUE(get(url).has_header("Location: " + fake.other_origin() + "/v1/echo/landed"));
  EXPECT_TRUE(get(url).has_header("Location: " + fake.plain_origin() + "/v1/echo/landed"));
  const auto huge = get(url);
  EXPECT_EQ(huge.status, 502);
  // 8u << 20 is 8,388,608 bytes, so an error answer can carry a large body and it arrives whole.
  EXPECT_EQ(huge.body.size(), 8u << 20);
  const auto slow = get(url);
  EXPECT_EQ(slow.body, std::string(1000, 'y'));
  // 1000 bytes in pieces of 250 make four pieces with three pauses of 100 ms between them, hence
  // at least 0.3 s.
  EXPECT_GE(slow.seconds, 0.3);
  // Curl reports this code when the server closes the connection without sending a single byte of
  // an answer.
  EXPECT_EQ(get(url).result, CURLE_GOT_NOTHING);
  const auto after = get(url);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(nlohmann::json::parse(after.body).at("origin"), "main");

  // The other origins serve the same routes and are journalled as themselves.
  EXPECT_EQ(get(fake.other_origin() + "/v1/echo/landed").status, 200);
  EXPECT_EQ(get(fake.plain_origin() + "/v1/echo/landed").status, 200);
  const auto journal = fake.journal();
  // Eight scripted requests, one answered by the route and two to the other origins make 11. It is
  // an ASSERT because the entries up to index 10 are read next; index 7 is the drop, 9 and 10 are
  // the other origins.
  ASSERT_EQ(journal.size(), 11U);
  EXPECT_EQ(journal[9].origin, "other");
  EXPECT_EQ(journal[10].origin, "plain");
  EXPECT_EQ(journal[7].status, 0);  // dropped unanswered
}

TEST_F(FakeZephControl, TokensExpireRotateAndDie) {
  // These settings matter only to the obtain_access_token call near the end: its expiry is to be
  // in milliseconds, 600 s ahead.
  fake.configure({{"obtain_expires_format", "ms"}, {"obtain_lifetime_s", 600}});
  const auto pair = fake.issue_tokens("alice@example.com");
  const std::string authed = fake.api_base() + "/authed/thing";
  EXPECT_EQ(get(authed, {"Authorization: JWT " + pair.access}).status, 200);
  // The same token that has just been accepted fails under another scheme word, and below a
  // refresh token fails in the place of an access token.
  EXPECT_EQ(get(authed, {"Authorization: Bearer " + pair.access}).status, 401);
  EXPECT_EQ(get(authed, {"Authorization: JWT " + pair.refresh}).status, 401);
  // Expiry is forced on a token that worked a moment ago, so the test need not wait and the 401
  // can have no other cause than the expiry.
  fake.expire_access(pair.access);
  const auto expired = get(authed, {"Authorization: JWT " + pair.access});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(nlohmann::json::parse(expired.body).at("message"), "Signature has expired");

  const std::string refresh_query = "mutation RefreshReworkToken { refreshToken { token refreshToken payload refreshExpiresIn } }";
  // The refresh token travels as the credential of the request, not as a variable of the mutation.
  const auto rotated = graphql(refresh_query, pair.refresh);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const auto fresh = nlohmann::json::parse(rotated.body).at("data").at("refreshToken");
  // The refresh token itself is replaced, so a client that keeps only the new access token could
  // not refresh again.
  EXPECT_NE(fresh.at("refreshToken"), pair.refresh);
  EXPECT_EQ(get(authed, {"Authorization: JWT " + fresh.at("token").get<std::string>()}).status, 200);
  // A refresh token works once; the second use and a killed one are dead for good.
  const auto reused = graphql(refresh_query, pair.refresh);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(nlohmann::json::parse(reused.body).at("errors").at(0).at("message"), "Token has been revoked");
  // This token has never been used, so the 401 that follows comes from the kill and not from the
  // single-use rule checked just above.
  fake.kill_refresh(fresh.at("refreshToken"));
  EXPECT_EQ(graphql(refresh_query, fresh.at("refreshToken")).status, 401);

  // The access token from the rotation authorises this call, while the original one stays expired.
  const auto obtained = graphql(
      "mutation obtain_access_token($email: String, $connectionDigest: String) { obtainAccessToken(email: $email, "
      "connectionDigest: $connectionDigest) { accessToken expiresAt ok errors } }",
      fresh.at("token"));
  ASSERT_EQ(obtained.status, 200) << obtained.body;
  const auto expires = nlohmann::json::parse(obtained.body).at("data").at("obtainAccessToken").at("expiresAt");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is read after the answer, so the expected value is a little later than the real
  // expiry; 5,000 ms of tolerance covers the gap. An expiry in seconds would be about a thousand
  // times too small and fail.
  EXPECT_NEAR(expires.get<double>(), static_cast<double>(now_ms + 600'000), 5'000.0);
  // The journal records the operation name written after "mutation", not the field
  // obtainAccessToken that it selects.
  EXPECT_EQ(fake.journal().back().operation, "obtain_access_token");

  // A short-lived token ends by itself.
  const auto brief = fake.issue_tokens("bob@example.com", 1s);
  // The wait goes 100 ms past the one-second lifetime, so the token is not tested right at its
  // limit.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(get(authed, {"Authorization: JWT " + brief.access}).status, 401);
}

TEST_F(FakeZephControl, AnOutageEndsTheBackendAndItComesBackWhereItWasWithItsTokens) {
  const auto pair = fake.issue_tokens("outage@example.com");
  const std::string authed = fake.api_base() + "/authed/thing";
  const std::string origin = fake.origin();
  // With `times = 0` one request does not use the entry up, so the 200 after the restart shows
  // that the script itself has gone.
  fake.script("/v1/authed/thing", {{.status = 503, .times = 0}});
  ASSERT_EQ(get(authed, {"Authorization: JWT " + pair.access}).status, 503);

  fake.stop_backend();
  // Status 0 means that no HTTP answer came at all; a 503 from the script would show the old
  // process still alive.
  EXPECT_EQ(get(authed, {"Authorization: JWT " + pair.access}, 2s).status, 0) << "nobody listens during the outage";
  // Nor can another test's listener take its ports meanwhile, where the program would go on asking.
  const int taker = listen_on(port_of(origin));
  // Failure is the wanted result here: the port has to stay reserved although nothing answers on
  // it. A taker that did get it is closed so that it does not block the restart.
  EXPECT_LT(taker, 0) << "a listener took the backend's port during the outage";
  if (taker >= 0) ::close(taker);
  // The journal lives in the backend process, so asking for it during the outage throws instead of
  // returning an empty list.
  EXPECT_THROW(fake.journal(), std::runtime_error);

  fake.start_backend();
  // The client under test keeps the address it was given, so the backend has to return on the same
  // port.
  EXPECT_EQ(fake.origin(), origin);
  // A new process: the scripts are gone, the token signed before the outage is still taken.
  EXPECT_EQ(get(authed, {"Authorization: JWT " + pair.access}).status, 200);
  // The new process starts an empty journal: the requests made before and during the outage are
  // absent and only the one just sent is counted.
  EXPECT_EQ(fake.journal().size(), 1u);
}

// Another socket may hold the backend's port for a moment after its process ended (the kernel hands the same ports
// out to outgoing connections), before the outage could keep it: the backend comes back on it once it is free.
TEST_F(FakeZephControl, ABackendWhosePortIsHeldForAMomentAfterAnOutageComesBackOnIt) {
  const std::string origin = fake.origin();
  // The process is killed directly, not through stop_backend, so the port becomes free without the
  // fixture reserving it first and the test can take it.
  ASSERT_EQ(::kill(fake.pid(), SIGKILL), 0);
  int holder = -1;
  // The port may stay busy until the kernel has torn the killed process down, so the bind is tried
  // up to 500 times, 10 ms apart, about 5 s in all.
  for (int tries = 0; holder < 0 && tries < 500; ++tries) {
    holder = listen_on(port_of(origin));
    if (holder < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(holder, 0) << std::strerror(errno);
  // The fixture learns of the outage only now, when the process is already dead and `holder` has
  // the port, so it cannot reserve it.
  fake.stop_backend();
  // The release has to come from another thread, because start_backend runs on this one while the
  // port is still taken. For about a second it has to keep trying rather than give up or choose
  // another port.
  std::thread release([holder] {
    std::this_thread::sleep_for(1s);
    ::close(holder);
  });
  fake.start_backend();
  release.join();
  EXPECT_EQ(fake.origin(), origin);
  // A 401 without a token is the route's own answer, so the backend is serving again and not
  // merely bound to its port.
  EXPECT_EQ(get(fake.api_base() + "/authed/thing").status, 401);
}

// Two requests of 1 s run in threads while this thread holds a third that is never answered. The
// third gives up after 800 ms, before the slow ones end, so the three overlap.
TEST_F(FakeZephControl, JournalShowsOverlapsAndHangsUntilTheClientLeaves) {
  // Long enough that all three are in flight together even on a busy machine.
  fake.script("/v1/echo/slow", {{.delay = 1000ms, .times = 0}});
  fake.script("/v1/echo/hang", {{.hang = true}});
  std::thread first([&] { get(fake.origin() + "/v1/echo/slow"); });
  std::thread second([&] { get(fake.other_origin() + "/v1/echo/slow"); });
  const auto hung = get(fake.origin() + "/v1/echo/hang", {}, 800ms);
  // Both threads are joined before the journal is read, so the slow requests have finished and
  // their end times are final.
  first.join();
  second.join();
  EXPECT_EQ(hung.result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(fake.max_in_flight(), 3);
  const auto slow = fake.journal_for("/v1/echo/slow");
  ASSERT_EQ(slow.size(), 2U);
  // Times in the journal are in seconds; 0.99 leaves a little room for rounding around the 1000 ms
  // delay.
  EXPECT_GE(slow[0].ended - slow[0].started, 0.99);
  // Two spans overlap when the later start comes before the earlier end: 0.00 to 1.00 and 0.02 to
  // 1.02 give 0.02 < 1.00.
  EXPECT_LT(std::max(slow[0].started, slow[1].started), std::min(slow[0].ended, slow[1].ended));
  // The hung request is journalled on arrival and ends when the client goes away.
  const auto hang = fake.journal_for("/v1/echo/hang");
  ASSERT_EQ(hang.size(), 1U);
  // No status was ever sent, so it stays 0, as it does for a dropped request.
  EXPECT_EQ(hang[0].status, 0);
}

// Finalising ends the digest, so this may be called once per context and only after the last
// update.
std::string sha256_hex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, the high half first, so a leading zero is kept: 0x0b becomes "0b".
  for (unsigned int i = 0; i < length; ++i) (out += hex[digest[i] >> 4]) += hex[digest[i] & 15];
  return out;
}

// VmHWM is the peak resident memory that Linux reports, in kB. It does not fall when memory is
// freed, so a reading after the upload still shows a short spike during it.
long peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The six characters of the label are cut off; std::stol skips the blanks before the number and
  // stops at the unit after it.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(FakeZephControl, MultipartUploadsAreCountedAsTheyStreamNotHeld) {
  // 256 MiB in a file part between two small fields, sent chunked as it is produced.
  const std::string boundary = "fakeZephBoundary7d1";
  // 268,435,456 bytes, four times the growth in memory that the last check allows.
  const std::size_t file_size = 256u << 20;
  // The head holds the whole "meta" part and the headers of the file part, and the tail only
  // closes the body, so the fake has to report two parts.
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{\"a\":1}\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n" +
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
  std::size_t sent = 0;  // over head, file and tail together
  // Fills at most `room` bytes per call and resumes from `sent`, so a call may end inside any of
  // the three sections. Once everything is sent it writes nothing and returns 0, which ends the
  // body.
  auto produce = [&](char* buffer, std::size_t room) -> std::size_t {
    std::size_t written = 0;
    while (written < room && sent < head.size() + file_size + tail.size()) {
      if (sent < head.size()) {
        buffer[written++] = head[sent++];
      } else if (sent < head.size() + file_size) {
        const std::size_t n = std::min(room - written, head.size() + file_size - sent);
        // The value depends on the offset in the file, not in the buffer, so the content is the
        // same however the calls cut it: offsets 0, 1 and 9 give 0, 31 and 28 (279 % 251).
        for (std::size_t i = 0; i < n; ++i) buffer[written + i] = static_cast<char>((sent - head.size() + i) * 31 % 251);
        // Only file bytes are hashed, because the fake's digest covers the part's content without
        // the multipart framing. Hashing while producing also spares the test from holding the
        // file.
        EVP_DigestUpdate(hash.get(), buffer + written, n);
        written += n;
        sent += n;
      } else {
        // The index uses `sent` before its increment, so the first byte after the file is tail[0].
        buffer[written++] = tail[sent++ - head.size() - file_size];
      }
    }
    return written;
  };
  // The baseline is taken right before the upload, so the memory of the process itself does not
  // count.
  const long before = peak_memory_kib(fake.pid());
  const auto answer = probe({.method = "POST",
                             .url = fake.api_base() + "/upload",
                             .headers = {"Content-Type: multipart/form-data; boundary=" + boundary},
                             .timeout = 120s,
                             .stream = produce},
                            fake.ca_file());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto journal = fake.journal_for("/v1/upload");
  ASSERT_EQ(journal.size(), 1U);
  // The journal's size covers the whole body with its boundaries and part headers, while parts[1]
  // below counts the file alone.
  EXPECT_EQ(journal[0].body_size, head.size() + file_size + tail.size());
  EXPECT_EQ(journal[0].error, "");
  const auto& parts = journal[0].parts;
  ASSERT_EQ(parts.size(), 2U) << parts.dump();
  EXPECT_EQ(parts[0].at("name"), "meta");
  EXPECT_EQ(parts[0].at("value"), "{\"a\":1}");
  EXPECT_EQ(parts[1].at("filename"), "big.bin");
  EXPECT_EQ(parts[1].at("size"), file_size);
  EXPECT_EQ(parts[1].at("sha256"), sha256_hex(hash.get()));
  // Both readings are in KiB, so the limit is 64 MiB; buffering the file would add about 256 MiB.
  EXPECT_LT(peak_memory_kib(fake.pid()) - before, 64 * 1024) << "the fake held the upload in memory";
}

TEST_F(FakeZephControl, BackendDataRoutesAnswerWhatTheTestSet) {
  // The headers are taken by value, so adding the content type does not touch the caller's list.
  auto post = [&](const std::string& url, const nlohmann::json& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return probe({.method = "POST", .url = url, .headers = headers, .body = body.dump()}, fake.ca_file());
  };
  // Stored in mixed case and asked for in lower case below, so the lookup has to ignore the case
  // of the address.
  fake.set_appconfig("Alice@Example.com", nlohmann::json::array({{{"AppAuthenticationMethod", "OAuth2"}}}));
  fake.refuse_appconfig("mallory@example.com", "403", "not a member");
  const std::string appconfig = fake.api_base() + "/provisioning/appconfig";
  EXPECT_EQ(nlohmann::json::parse(post(appconfig, {{"email", "alice@example.com"}}).body)["data"]["appconfig"][0]
                                  ["AppAuthenticationMethod"],
            "OAuth2");
  EXPECT_EQ(nlohmann::json::parse(post(appconfig, {{"email", "mallory@example.com"}}).body),
            (nlohmann::json{{"code", "403"}, {"message", "not a member"}}));
  // An address that nobody configured gets the number 404, while the refusal above returns its
  // code as the string it was given.
  EXPECT_EQ(nlohmann::json::parse(post(appconfig, {{"email", "nobody@example.com"}}).body).at("code"), 404);

  const auto pair = fake.issue_tokens("alice@example.com");
  fake.set_workspace("42", {{"enable_brimlet", true}});
  const std::string workspace = fake.api_base() + "/provisioning/workspace";
  EXPECT_EQ(post(workspace, {{"workspace_id", "42"}}).status, 401);
  const auto features = post(workspace, {{"workspace_id", "42"}}, {"Authorization: JWT " + pair.access});
  EXPECT_EQ(nlohmann::json::parse(features.body)["data"]["config"]["enable_brimlet"], true);
  // The id has to be a JSON string: the number 42 is a bad request even with a valid token.
  EXPECT_EQ(post(workspace, {{"workspace_id", 42}}, {"Authorization: JWT " + pair.access}).status, 400);

  fake.set_ipcheck(false, "office only");
  const auto blocked = get(fake.mailbox_base() + "/member/ipcheck", {"Authorization: JWT " + pair.access});
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(nlohmann::json::parse(blocked.body).at("allowed"), false);

  EXPECT_EQ(get(fake.notice_url()).status, 404);
  // The quotes are part of the ETag value, so they are passed in here and come back unchanged in
  // the header.
  fake.set_notice(R"({"schema_version":1})", "\"n1\"");
  const auto notice = get(fake.notice_url());
  EXPECT_EQ(notice.body, R"({"schema_version":1})");
  EXPECT_TRUE(notice.has_header("ETag: \"n1\""));
  // The matching tag yields 304, and the unknown tag on the next line shows that the header's
  // value is compared, not just its presence.
  EXPECT_EQ(get(fake.notice_url(), {"If-None-Match: \"n1\""}).status, 304);
  EXPECT_EQ(get(fake.notice_url(), {"If-None-Match: \"n0\""}).status, 200);
}

TEST_F(FakeZephControl, UserSettingDocumentKeepsVersionsAndEtags) {
  const auto pair = fake.issue_tokens("doc@x.test");
  const std::string url = fake.api_base() + "/users/user-setting";
  const std::string auth = "Authorization: JWT " + pair.access;
  // Without a token the answer is 401, with one it is 404: access is checked before the missing
  // document is reported.
  EXPECT_EQ(get(url).status, 401);
  EXPECT_EQ(get(url, {auth}).status, 404);
  auto put = [&](const nlohmann::json& setting) {
    return probe({.method = "PUT", .url = url, .headers = {auth, "Content-Type: application/json"},
                  .body = nlohmann::json{{"setting", setting}}.dump()},
                 fake.ca_file());
  };
  // The client sends the version it knows and the store saves the next one, so 2 becomes 3.
  EXPECT_EQ(put({{"email", {{"viewMode", "list"}}}, {"version", 2}}).status, 200);
  auto stored = fake.control("GET", "/__fake/user_setting?subject=doc@x.test");
  EXPECT_EQ(stored["version"], 3);
  EXPECT_EQ(stored["puts"], 1);
  // The stored version is now 3, so a second write based on 2 is stale and refused.
  EXPECT_EQ(put({{"version", 2}}).status, 412);
  const auto first = get(url, {auth});
  EXPECT_EQ(first.status, 200);
  const auto body = nlohmann::json::parse(first.body);
  EXPECT_EQ(body["data"]["setting"], (nlohmann::json{{"email", {{"viewMode", "list"}}}, {"version", 3}}));
  const std::string etag = stored["etag"];
  EXPECT_TRUE(first.has_header("ETag: " + etag)) << first.headers;
  EXPECT_EQ(get(url, {auth, "If-None-Match: " + etag}).status, 304);

  // In this shape the setting and its ETag sit at the top level of the body, not under "data" and
  // in a header.
  fake.configure({{"user_setting_shape", "top"}, {"user_setting_etag", "top"}});
  const auto top = nlohmann::json::parse(get(url, {auth}).body);
  EXPECT_EQ(top["etag"], etag);
  EXPECT_TRUE(top.contains("setting"));
  fake.configure({{"user_setting_shape", "data"}, {"user_setting_etag", "bad_header"},
                  {"user_setting_envelope_code", 500}});
  const auto odd = get(url, {auth});
  // A lone 0xE9 byte before the closing quote is not valid UTF-8, so the header is searched as raw
  // bytes.
  EXPECT_NE(odd.headers.find("ETag: \"caf\xe9\""), std::string::npos) << odd.headers;
  EXPECT_EQ(nlohmann::json::parse(odd.body)["code"], 500);
  // A null setting removes the document, and the same token gets 404 again.
  fake.control("POST", "/__fake/user_setting", {{"subject", "doc@x.test"}, {"setting", nullptr}});
  EXPECT_EQ(get(url, {auth}).status, 404);
}

}  // namespace
}  // namespace brimlet::testing
