// bench_compose: building outgoing messages here and with GMime 3, the same structure each time (see
// build_compare.h). Usage: bench_compose [rounds=7] [typical messages per round=200]
#include <cstdlib>

#include "compose/build_compare.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int typical_count = argc > 2 ? std::atoi(argv[2]) : 200;
  brimlet::bench::run_build_comparison(rounds, typical_count);
  return 0;
}
