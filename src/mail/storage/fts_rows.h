#pragma once
// The store's search-index writes live in mail::search; this name stays for writers that still say fts_rows.
#include "mail/search/index.h"

namespace brimlet::mail::storage {
namespace fts_rows = ::brimlet::mail::search;
}
