#include "platform/http/driver.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace brimlet::platform::http::detail {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

FileStream::~FileStream() {
  if (file != nullptr) std::fclose(file);
}

Transfer::~Transfer() { release_curl(); }

void Transfer::give_back_server_slot(bool only_finished) noexcept {
  ServerSlot slot;
  {
    std::lock_guard lock(mutex);
    if (only_finished && !finished) return;
    slot = std::move(server_slot);
  }
  slot.release();
}

void Transfer::release_curl() noexcept {
  if (easy != nullptr) curl_easy_cleanup(easy);
  easy = nullptr;
  // The form after the handle that used it.
  if (mime != nullptr) curl_mime_free(mime);
  mime = nullptr;
  if (header_list != nullptr) curl_slist_free_all(header_list);
  header_list = nullptr;
  if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
  resolve_list = nullptr;
  files.clear();
}

// A reset would also drop the options every request of the transport shares, which the next one would then set
// again: only what points into this transfer is taken out, so that the handle holds nothing freed below while it
// waits (the next transfer sets all of it anew).
CURL* Transfer::recycle_curl() noexcept {
  CURL* handle = easy;
  easy = nullptr;
  if (handle != nullptr) {
    curl_easy_setopt(handle, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
  }
  release_curl();
  return handle;
}

TransportError Transfer::failure() const {
  if (!upload_failure.empty()) return TransportError{TransportErrorKind::other, upload_failure};
  std::string library = !error_text.empty() ? error_text : std::string(curl_easy_strerror(result));
  return TransportError{classify_curl_result(result, connected.load()), describe_curl_result(result),
                        std::move(library)};
}

// ---- callbacks (run by whichever thread holds the driver's lock) ----

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  bool early = false;
  {
    std::lock_guard lock(t.mutex);
    if (t.headers_done) return bytes;  // trailers
    if (line.starts_with("HTTP/")) {
      t.headers.clear();
    } else if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) {
        t.headers.clear();  // an interim answer; the real one follows
      } else {
        t.status = static_cast<int>(code);
        t.headers_done = true;
        early = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
  }
  // With a driver thread of its own, the reader waiting for the headers is told now rather than at the end of the
  // driver's turn: its thread takes longer to wake than the rest of the turn (the body and end of a small answer),
  // so the two overlap instead of adding up. The end of the turn tells it again (stored as a permit when it is not
  // waiting yet). From a reactor's turn it resumes on the turn's thread, after the turn (Driver::apply).
  if (early && t.wake_early) t.changed.notify_one();
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  {
    std::lock_guard lock(t.mutex);
    if (t.buffer.size() >= t.read_ahead) {
      // The reader lags behind: keep the bytes in the library until it catches up.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.buffer.append(data, bytes);
  }
  t.wake = true;
  return bytes;
}

// Called before each start of the request on a connection: a second start of a request that may go out only
// once is the library resending it, and the server may already have acted on the first.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.connected.exchange(true) && t.at_most_once) {
    std::lock_guard lock(t.mutex);
    t.upload_failure = "the connection closed before an answer; the request was not sent again";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t read_file_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<FileStream*>(user);
  auto fail = [&](std::string why) {
    std::lock_guard lock(s.owner->mutex);
    s.owner->upload_failure = std::move(why);
    return static_cast<std::size_t>(CURL_READFUNC_ABORT);
  };
  if (s.spec.cancel && s.spec.cancel->load()) return fail(s.spec.cancel_text);
  if (s.file == nullptr) {
    s.file = std::fopen(s.spec.path.c_str(), "rb");
    if (s.file == nullptr) return fail(fmt::format("{}: {}", s.spec.path, std::strerror(errno)));
    if (s.sent > 0 && fseeko(s.file, static_cast<off_t>(s.sent), SEEK_SET) != 0)
      return fail(fmt::format("{}: {}", s.spec.path, std::strerror(errno)));
  }
  // The file is read in pieces of at most kFilePieceBytes, several per call when the library's buffer holds
  // more, with the cancel flag and the progress looked at after each piece; never past the declared size.
  const std::size_t room = size * count;
  std::size_t filled = 0;
  while (filled < room) {
    if (filled > 0 && s.spec.cancel && s.spec.cancel->load()) return fail(s.spec.cancel_text);
    const std::uint64_t left = s.spec.size - std::min(s.sent, s.spec.size);
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(kFilePieceBytes), room - filled, left}));
    if (want == 0) break;
    const std::size_t got = std::fread(buffer + filled, 1, want, s.file);
    if (got == 0) {
      if (std::ferror(s.file)) return fail(fmt::format("{}: {}", s.spec.path, std::strerror(errno)));
      return fail(fmt::format("{}: shorter than its declared {} bytes", s.spec.path, s.spec.size));
    }
    s.sent += got;
    filled += got;
    if (s.spec.progress && *s.spec.progress) {
      const auto percent = static_cast<int>(upload_percent(s.sent, s.spec.size));
      if (percent != s.last_percent) {
        s.last_percent = percent;
        (*s.spec.progress)(static_cast<std::uint32_t>(percent), s.sent);
      }
    }
  }
  return filled;
}

int seek_file_part(void* user, curl_off_t offset, int origin) {
  auto& s = *static_cast<FileStream*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  s.sent = static_cast<std::uint64_t>(offset);
  if (s.file != nullptr && fseeko(s.file, static_cast<off_t>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
  return CURL_SEEKFUNC_OK;
}

}  // namespace brimlet::platform::http::detail
