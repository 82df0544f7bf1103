// graphdrill: puts an IdGraph through ten cycles of random insertions and
// deletions, checking it after every change. Narration goes to the error
// stream, dumps to standard output; exit status 0 when every check passed,
// 255 otherwise.
#include <cstdio>

#include <boost/random/mersenne_twister.hpp>

#include "graph_drill.h"
#include "id_graph.h"

int main() {
  IdGraph g;
  // Default-constructed, hence seeded with 5489: every run draws alike.
  boost::random::mt19937 gen;
  const int result = graphdrill::drill_run(g, gen);
  // The stream library stays synchronised with libc's stdout, so this comes
  // after everything the drill wrote.
  std::printf("wuhooooo");
  return result;
}
