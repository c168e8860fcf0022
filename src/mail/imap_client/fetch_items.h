#pragma once
// The data items of one FETCH response, looked up by what the typed commands need of them. An item the server
// did not send is absent, never an error. Views point into the response; copy what must outlive it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap_parser/types.h"

namespace brimlet::mail::imap_client {

class ImapResponse;

struct FetchItems {
  const imap_parser::Response::Fetch* fetch = nullptr;

  std::optional<std::uint32_t> uid() const;
  std::optional<std::uint64_t> size() const;  // RFC822.SIZE
  std::optional<std::uint64_t> modseq() const;
  const std::vector<imap_parser::Text>* flags() const;
  std::optional<std::string_view> internal_date() const;
  // BODY[] without section, or RFC822.
  std::optional<std::string_view> whole_message() const;
  // BODY[HEADER] (also the answer to HEADER.FIELDS) or RFC822.HEADER.
  std::optional<std::string_view> header() const;
  // BODY[TEXT], whatever its partial origin.
  std::optional<std::string_view> text() const;
  // BODY[<path>] (mime false) or BODY[<path>.MIME] (mime true), whatever the partial origin.
  std::optional<std::string_view> section(const std::vector<std::uint32_t>& path, bool mime) const;
  const imap_parser::BodyStructure* body_structure() const;
};

// The FETCH items of a response; none when it is no FETCH response.
std::optional<FetchItems> fetch_items(const imap_parser::Response& response);
std::optional<FetchItems> fetch_items(const ImapResponse& response);

// "Seen", "Answered", "Flagged", "Deleted", "Draft", "Recent", "MayCreate", or Custom("keyword") with backslash
// and double quote escaped.
std::string flag_text(std::string_view flag);
std::vector<std::string> flag_texts(const FetchItems& items);

// An IMAP date-time ("17-Jul-1996 02:44:25 -0700") as RFC 3339 with its offset ("1996-07-17T02:44:25-07:00");
// none when it does not have that form.
std::optional<std::string> internal_date_rfc3339(std::string_view date_time);

}  // namespace brimlet::mail::imap_client
