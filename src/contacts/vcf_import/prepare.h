#pragma once
// A .vcf file's text turned into the cards worth importing: cut and parsed (counting the cards that fail and the
// ones that carry nothing), inline photos checked, photos named by URL downloaded through the guarded photo
// client within one budget for the whole file.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contacts/vcard/vcard.h"
#include "rt/clock.h"

namespace brimlet::contacts::vcf_import {

struct PreparedVcard {
  vcard::ParsedVCard card;
  std::uint64_t position = 0;  // 1-based over every card text of the file
};

struct Prepared {
  std::vector<PreparedVcard> cards;
  std::uint64_t parse_failed = 0;
  std::uint64_t no_content = 0;
};

inline constexpr std::chrono::seconds kPhotoBudget{120};
inline constexpr std::size_t kMaxPhotoBytes = 5'242'880;

// The photo download: the program's guard and client; tests give their own.
using PhotoFetch = std::function<asio::awaitable<std::optional<vcard::PhotoBytes>>(
    std::uint64_t position, std::string url, rt::Clock::time_point deadline)>;

asio::awaitable<Prepared> prepare_vcards(std::string text, PhotoFetch fetch = {});
asio::awaitable<std::optional<vcard::PhotoBytes>> fetch_photo(std::uint64_t position, std::string url,
                                                              rt::Clock::time_point deadline);

bool has_content(const vcard::ParsedVCard& card);
// The normalised type of an acceptable photo ("image/jpeg" for "IMAGE/JPEG; q=1"), or none.
std::optional<std::string> accept_photo_response(const std::optional<std::string>& content_type, std::size_t length);

}  // namespace brimlet::contacts::vcf_import
