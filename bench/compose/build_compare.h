#pragma once
// The builder against GMime 3 building the same messages: a typical message (text and HTML alternative, Korean
// subject and names, a 50 KB inline image, a 300 KB attachment) and one carrying a 20 MiB attachment. Ours and the
// reference take turns over `rounds`; prints the medians as RESULT build_msgs_per_s and build_large_mb_per_s
// (without GMime, our figures alone).
namespace brimlet::bench {

void run_build_comparison(int rounds, int typical_count);

}  // namespace brimlet::bench
