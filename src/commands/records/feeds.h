#pragma once
// The keys of the calendar feed requests (read by src/subscription/models.cpp), declared for the argument check and
// the command reference.
#include "commands/args.h"

namespace brimlet::commands::records {

// The reader also takes the one-key map form ({"every_day": null}) a caller may send, so the type is left to it.
inline constexpr std::string_view kRefreshInterval = "no, every_hour, every_day or every_week";

inline constexpr Param kSubscribeFeed[] = {
    required("url", ArgType::string).with_example(R"("https://feeds.example.com/holidays.ics")"),
    required("display_name", ArgType::string).with_example(R"("Holidays")"),
    required("color", ArgType::string).with_note("#RRGGBB").with_example(R"("#3366cc")"),
    required("refresh_interval", ArgType::any).with_note(kRefreshInterval).with_example(R"("every_day")"),
};

inline constexpr Param kUpdateFeed[] = {
    required("id", ArgType::string).with_example(R"("SUBSCRIPTION_ID")"),
    optional("display_name", ArgType::string),
    optional("color", ArgType::string).with_note("#RRGGBB"),
    optional("refresh_interval", ArgType::any).with_note(kRefreshInterval),
    optional("is_sync", ArgType::boolean).with_note("false: the feed is no longer fetched"),
    optional("url", ArgType::string),
};

}  // namespace brimlet::commands::records
