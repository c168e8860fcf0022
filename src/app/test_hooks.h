#pragma once
// Faults that tests of the whole program plant from outside, through the environment. Without the variables
// nothing here runs.
namespace brimlet::app {

// BRIMLET_TEST_UNSTOPPABLE_WORK=1: one worker of the runtime is taken by blocking work that never looks at a
// cancellation and never returns (what a long query is to the exit), so that the exit's bound can be seen.
void start_test_hooks();

}  // namespace brimlet::app
