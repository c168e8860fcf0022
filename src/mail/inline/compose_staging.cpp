/*
 * Gives a compose window private copies of files that live under the attachments root and passes
 * other paths through unchanged. A source is first checked by its text, then by its resolved path,
 * and only then are folders made and bytes copied. A failure concerns its own source alone: that
 * answer stays empty and the loop goes on, so answers and sources keep the same positions.
 */
#include "mail/inline/compose_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "logging/log.h"
#include "mail/inline/disk.h"

namespace brimlet::mail::inline_images {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::inline";

std::string os_error_text(int err) { return std::generic_category().message(err); }

// Compares whole components, so /data/attachments-old does not lie under /data/attachments
// although the text begins alike.
bool under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// 0700 folders, made one step at a time so that none of them is left readable by others.
std::expected<void, std::string> make_private_dirs(const fs::path& base, const std::vector<fs::path>& steps) {
  fs::path dir = base;
  for (const auto& step : steps) {
    dir /= step;
    // EEXIST is accepted because a later source finds the staging folder already made. The base
    // itself is not created.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return {};
}

// The copy is created create-new and 0600 whatever the source's mode: the staged file is decrypted mail as well.
std::expected<void, std::string> copy_private(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error_text(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(os_error_text(err));
  }
  std::array<char, 64 * 1024> buffer{};
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = os_error_text(errno);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may take fewer bytes than asked: after 40000 of 65536, the next call sends the
    // remaining 25536.
    while (done < n) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = os_error_text(errno);
        break;
      }
      done += w;
    }
    if (!failure.empty()) break;
  }
  ::close(in);
  // Some write errors surface only at close, so its result counts too, unless an earlier failure
  // already holds the cause.
  if (::close(out) != 0 && failure.empty()) failure = os_error_text(errno);
  // O_EXCL means this call created the target, so removing the partial copy cannot hit an older
  // file.
  if (!failure.empty()) {
    ::unlink(to.c_str());
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace

std::vector<std::optional<std::filesystem::path>> stage_compose_attachments_in(const fs::path& root,
                                                                     const std::vector<std::string>& sources) {
  std::error_code root_ec;
  const fs::path canonical_root = fs::canonical(root, root_ec);
  // Just a name so far: the folder is made when a copy first needs it, so a call with outside
  // files alone leaves none behind.
  const fs::path staging = root / ("compose-" + new_uuid());
  std::vector<std::optional<fs::path>> answers;
  answers.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const fs::path source(sources[i]);
    // lexically_normal works on the text without touching the disk, so a missing file under the
    // root still counts as inside.
    if (!under(source.lexically_normal(), root.lexically_normal())) {
      answers.emplace_back(source);
      continue;
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(source, ec);
    // Both sides are resolved here, so a root reached through a symbolic link still matches.
    if (ec || root_ec || !canonical.has_filename() || !under(canonical, canonical_root)) {
      logging::warn(kTarget, "[mail] compose 첨부 사본 생략 — 원본 없음 또는 attachments 루트 밖");
      answers.emplace_back();
      continue;
    }
    // The position keeps equal names apart: sources 0 and 2, both called a.png, become 0/a.png and
    // 2/a.png.
    const fs::path target = staging / std::to_string(i) / canonical.filename();
    auto made = make_private_dirs(root, {staging.filename(), fs::path(std::to_string(i))});
    auto copied = made ? copy_private(canonical, target) : std::expected<void, std::string>(std::unexpected(made.error()));
    if (!copied) {
      logging::warn(kTarget, "[mail] compose 첨부 사본 생성 실패: {}", copied.error());
      answers.emplace_back();
      continue;
    }
    answers.emplace_back(target);
  }
  return answers;
}

}  // namespace brimlet::mail::inline_images
