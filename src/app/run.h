#pragma once
// The process entry: prepares the process (TLS provider, runtime, single instance, logging), runs the setup hook
// and then the main loop until the process is asked to end. Returns the exit code.
namespace brimlet::app {

int run(int argc, char** argv);

}  // namespace brimlet::app
