#pragma once
// The language of native texts once the settings store is open: the user's `locale` setting only. The desktop's
// own language plays no part here; it serves only the texts shown before the store opens.
#include <asio/awaitable.hpp>

#include "db/pool.h"
#include "window_title/lang.h"

namespace brimlet::window_title {

// Korean when there is no store yet, no setting, a setting that is not a text, or a failed read.
asio::awaitable<Lang> app_lang(db::pool::PoolHandle pool);

}  // namespace brimlet::window_title
