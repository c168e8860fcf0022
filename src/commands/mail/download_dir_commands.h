#pragma once
// get_download_directory, pick_download_directory, reset_download_directory.
namespace brimlet::commands {

class Registry;
void register_download_directory(Registry& registry);

}  // namespace brimlet::commands
