#pragma once
// The fixture web UI (tests/fixtures/webui) as the build packed it.
#include "manifest/asset_table.h"

namespace brimlet::manifest {
AssetTable fixture_webui_assets();
}  // namespace brimlet::manifest
