// graphsketch: writes its banner, builds an IdGraph of four vertices with
// the ids 0 to 3 and no edges, and discards it. Answers --help and --version.
#include <csignal>
#include <cstdio>

#include "id_graph.h"
#include "program_options.h"

namespace {
constexpr char kBanner[] = "boost BGL learning programm 30.12.2011";
constexpr unsigned long kVertexIds[] = {0, 1, 2, 3};
}  // namespace

int main(int argc, char **argv) {
  const int answered = graphprograms::answer_options(
      argc, argv, "graphsketch",
      "Writes a banner, builds a graph of four vertices and discards it.");
  if (answered >= 0) {
    return answered;
  }
  // The exit status is 0 whatever becomes of the banner, also when the
  // pipe it goes to has no reader any more.
  std::signal(SIGPIPE, SIG_IGN);
  std::puts(kBanner);
  IdGraph g;
  for (const unsigned long id : kVertexIds) {
    boost::add_vertex(IdGraph::vertex_property_type(id), g);
  }
  return 0;
}
