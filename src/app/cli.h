#pragma once
// The thin clients of the running instance, for scripts and tests:
//   brimlet call CMD [JSON]  prints the result as JSON on stdout and exits 0, or the error (an IpcError object or
//                            a text) on stderr and exits 1; exits 2 when no instance runs.
//   brimlet events           prints every event delivered to windows, one JSON frame per line, until the instance
//                            goes away (exit 0); exits 2 when no instance runs.
#include <span>
#include <string>

namespace brimlet::app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNoInstance = 2;

// `args` are the words after "call".
int run_call_client(std::span<const std::string> args);
int run_events_client();
// `brimlet load URL [--body FILE]`: what the running instance's URI scheme answers the web view for URL, as
// {"status","headers","body_bytes","body_sha256"}.
int run_load_client(std::span<const std::string> args);

}  // namespace brimlet::app
