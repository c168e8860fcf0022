/*
 * Walks through the cards of a file one at a time: parse, check the inline photo, drop the card if
 * nothing is left, then try its photo URL. The order matters, because the content check has to see
 * the card after a refused photo is removed and before time is spent on a download. Downloads run
 * one after another against a single deadline, and a failed one costs the card its picture but not
 * its place in the result.
 */
#include "contacts/vcf_import/prepare.h"

#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "photo_cache/allowlist.h"
#include "photo_cache/client.h"
#include "photo_cache/ssrf.h"
#include "platform/url/url.h"
#include "rt/timeout.h"

namespace brimlet::contacts::vcf_import {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::import";
namespace tu = mime_parser::mail;

bool filled(const fields::Opt& v) { return v && !tu::trim_unicode_ws(*v).empty(); }
bool filled(const std::string& v) { return !tu::trim_unicode_ws(v).empty(); }

// Only the value itself counts: a phone entry whose number is blank is empty whatever else it
// carries.
bool field_has_content(const fields::ContactFieldInput& field) {
  return std::visit(
      [](const auto& f) -> bool {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, fields::Phone>) {
          return filled(f.number);
        } else if constexpr (std::is_same_v<T, fields::Email>) {
          return filled(f.address);
        } else if constexpr (std::is_same_v<T, fields::Name>) {
          return filled(f.first_name) || filled(f.last_name) || filled(f.middle_name) || filled(f.prefix) ||
                 filled(f.suffix) || filled(f.nickname) || filled(f.phonetic_first) || filled(f.phonetic_last) ||
                 filled(f.phonetic_middle);
        } else if constexpr (std::is_same_v<T, fields::Organization>) {
          return filled(f.company) || filled(f.department) || filled(f.title) || filled(f.office_location) ||
                 filled(f.yomi_company);
        } else if constexpr (std::is_same_v<T, fields::Address>) {
          return filled(f.formatted) || filled(f.street) || filled(f.city) || filled(f.region) ||
                 filled(f.postcode) || filled(f.country) || filled(f.pobox);
        } else if constexpr (std::is_same_v<T, fields::Im>) {
          return filled(f.handle);
        } else if constexpr (std::is_same_v<T, fields::EventDate>) {
          return filled(f.date);
        } else if constexpr (std::is_same_v<T, fields::Relation>) {
          return filled(f.name);
        } else if constexpr (std::is_same_v<T, fields::Website>) {
          return filled(f.url);
        } else if constexpr (std::is_same_v<T, fields::Note>) {
          return filled(f.content);
        } else {
          // Takes the alternatives not named above; a new one without these three members stops
          // the build here.
          return filled(f.account_name) || filled(f.customer_id) || filled(f.government_id);
        }
      },
      field);
}

std::string_view outcome_name(photo_cache::client::OutcomeKind kind) {
  switch (kind) {
    case photo_cache::client::OutcomeKind::Fresh: return "Fresh";
    case photo_cache::client::OutcomeKind::NotModified: return "NotModified";
    case photo_cache::client::OutcomeKind::NotFound: return "NotFound";
    case photo_cache::client::OutcomeKind::Transient: return "Transient";
  }
  return "Transient";
}

// The guard and the fetch, without the budget.
asio::awaitable<std::expected<vcard::PhotoBytes, std::string>> guarded_fetch(platform::url::Url url, std::string raw) {
  auto allowed = co_await photo_cache::ssrf::guard(url, *photo_cache::allowlist_hosts());
  if (!allowed) co_return std::unexpected(std::string(photo_cache::ssrf::reject_name(allowed.error())));
  auto fetched = co_await photo_cache::client::fetch(std::move(raw), std::nullopt);
  // Any other outcome turns into the logged reason, such as "response NotFound".
  if (fetched.kind != photo_cache::client::OutcomeKind::Fresh) {
    co_return std::unexpected("response " + std::string(outcome_name(fetched.kind)));
  }
  // The length checked is that of the bytes received, not one that a header claims.
  auto mime = accept_photo_response(fetched.mime_type, fetched.bytes.size());
  if (!mime) {
    co_return std::unexpected("not an accepted image (type " + fetched.mime_type.value_or("none") + ", " +
                              std::to_string(fetched.bytes.size()) + " bytes)");
  }
  co_return vcard::PhotoBytes{std::move(fetched.bytes), std::move(*mime)};
}

}  // namespace

// One filled item is enough. A photo or a non-blank photo URL counts on its own, while a display
// name made of blanks does not.
bool has_content(const vcard::ParsedVCard& card) {
  if (card.display_name && filled(*card.display_name)) return true;
  if (card.photo || (card.photo_url && filled(*card.photo_url))) return true;
  for (const auto& f : card.fields) {
    if (field_has_content(f)) return true;
  }
  return false;
}

std::optional<std::string> accept_photo_response(const std::optional<std::string>& content_type, std::size_t length) {
  // The limit is inclusive: 5242880 bytes pass and one more is refused, as are an empty body and a
  // missing type.
  if (length == 0 || length > kMaxPhotoBytes || !content_type) return std::nullopt;
  // Without a ';', find returns npos and substr keeps the whole text.
  std::string type = tu::ascii_lower_str(tu::trim_ws(std::string_view(*content_type).substr(0, content_type->find(';'))));
  for (std::string_view accepted : {"image/jpeg", "image/jpg", "image/png", "image/gif", "image/bmp", "image/webp"}) {
    if (type == accepted) return type;
  }
  return std::nullopt;
}

// A URL that can't be parsed gives none without a log line; the other failures are logged with the
// host only, not the full URL.
asio::awaitable<std::optional<vcard::PhotoBytes>> fetch_photo(std::uint64_t position, std::string url,
                                                              rt::Clock::time_point deadline) {
  auto parsed = platform::url::parse(url);
  if (!parsed) co_return std::nullopt;
  const std::string host = parsed->host;
  auto& clock = rt::system_clock();
  std::string reason;
  // The deadline is shared by the whole file, so once it has passed, later cards skip the request
  // altogether.
  if (clock.now() >= deadline) {
    reason = "download budget used up";
  } else {
    auto work = guarded_fetch(*parsed, url);
    // The fetch gets only what remains: with 115 of the 120 seconds gone, it has 5. The result has
    // two layers: the outer one is missing when time ran out, the inner one holds the photo or the
    // reason for refusal.
    auto bounded = co_await rt::with_timeout(std::move(work), deadline - clock.now());
    if (!bounded) {
      reason = "download budget used up";
    } else if (!*bounded) {
      reason = bounded->error();
    } else {
      co_return std::move(**bounded);
    }
  }
  logging::warn(kTarget, "[contacts/import] #{} photo URL not downloaded (host={}): {}; the card keeps the URL",
                position, host, reason);
  co_return std::nullopt;
}

asio::awaitable<Prepared> prepare_vcards(std::string text, PhotoFetch fetch) {
  Prepared out;
  // Set once before the loop, so time spent on parsing counts against the budget as well.
  const auto deadline = rt::system_clock().now() + kPhotoBudget;
  std::uint64_t position = 0;
  for (const auto& card_text : vcard::split_vcards(text)) {
    // Counted before any card can be skipped: if card 2 fails to parse, the next one is still
    // number 3, in the log and in the result.
    ++position;
    auto parsed = vcard::parse_vcard_with_fallback_uid(card_text, std::nullopt);
    if (!parsed) {
      logging::warn(kTarget, "[contacts/import] #{} card failed to parse, skipped", position);
      ++out.parse_failed;
      continue;
    }
    // Done before the content check, so a card with nothing but a refused photo counts as
    // no_content. If the card also names a photo URL, clearing the photo opens the way for the
    // download below.
    if (parsed->photo && !accept_photo_response(parsed->photo->mime, parsed->photo->bytes.size())) {
      logging::warn(kTarget, "[contacts/import] #{} inline photo refused (mime={} len={}), card added without photo",
                    position, parsed->photo->mime, parsed->photo->bytes.size());
      parsed->photo.reset();
    }
    if (!has_content(*parsed)) {
      logging::info(kTarget, "[contacts/import] #{} card has no content, not added", position);
      ++out.no_content;
      continue;
    }
    if (!parsed->photo && parsed->photo_url) {
      std::optional<vcard::PhotoBytes> photo;
      // An empty std::function tests false, which selects the built-in download; both get the same
      // deadline.
      if (fetch) {
        photo = co_await fetch(position, *parsed->photo_url, deadline);
      } else {
        photo = co_await fetch_photo(position, *parsed->photo_url, deadline);
      }
      // The URL is cleared only once the bytes are there, so a card keeps one of the two.
      if (photo) {
        parsed->photo = std::move(*photo);
        parsed->photo_url.reset();
      }
    }
    out.cards.push_back({std::move(*parsed), position});
  }
  co_return out;
}

}  // namespace brimlet::contacts::vcf_import
