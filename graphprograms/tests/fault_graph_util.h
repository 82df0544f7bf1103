// Graphs that store their vertices and edges exactly as IdGraph does but whose
// library counts are one off, as a graph with broken bookkeeping would be.
// The checks and the drill find the counts by argument-dependent lookup, so
// these reach their failure paths without touching the program's code.
#ifndef GRAPHPROGRAMS_TESTS_FAULT_GRAPHS_H
#define GRAPHPROGRAMS_TESTS_FAULT_GRAPHS_H

#include "id_graph.h"

namespace faultgraphs {

struct EdgeMiscountGraph : IdGraph {};

// One less than the edges stored, and one when none is: never more than
// stored while there is an edge, so random_edge still picks within range.
inline IdGraph::edges_size_type num_edges(const EdgeMiscountGraph& g) {
  const auto stored = boost::num_edges(static_cast<const IdGraph&>(g));
  return stored == 0 ? 1 : stored - 1;
}

struct VertexMiscountGraph : IdGraph {};

// One less than the vertices stored; random_vertex then never picks the
// last vertex, which the drill does not mind.
inline IdGraph::vertices_size_type num_vertices(const VertexMiscountGraph& g) {
  return boost::num_vertices(static_cast<const IdGraph&>(g)) - 1;
}

}  // namespace faultgraphs

#endif  // GRAPHPROGRAMS_TESTS_FAULT_GRAPHS_H
