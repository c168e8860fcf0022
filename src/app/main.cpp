/*
 * Hands the process arguments to the program and returns its exit code.
 */
#include "app/run.h"

int main(int argc, char** argv) { return brimlet::app::run(argc, argv); }
