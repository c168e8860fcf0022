#pragma once
// The user's answer to crash reports (`device`/`crashReportsEnabled`, JSON true only) handed to the crash-report
// client once the settings can be read, and again after every change of it.
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::app {

// Blocks the caller until the first reading is handed over; later changes are read in the background.
void follow_crash_report_consent(platform::AppHandle& app, db::pool::PoolHandle pool);

// The inline-image fix-up's one report reaches the crash reporting.
void install_crash_report_seams();

}  // namespace brimlet::app
