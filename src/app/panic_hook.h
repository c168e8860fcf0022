#pragma once
// The process's fatal-error hook: an uncaught exception (std::terminate) or a fatal signal is logged with
// "[panic] " first, then the behaviour that was installed before runs (abort, core dump, a crash reporter).
namespace brimlet::app {

void install_panic_hook();

}  // namespace brimlet::app
