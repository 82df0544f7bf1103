// The weighted graph and coordinate table a build makes, and a read-only
// look at them in a built handle. Internal to the module: the look is not
// exported from the delivered object; the benchmark links the module's
// parts to run its baseline searches on the very graph the exports search.
#ifndef PATHGRAPH_BUILT_GRAPH_H
#define PATHGRAPH_BUILT_GRAPH_H

#include <boost/graph/adjacency_list.hpp>

#include "edge_index.h"
#include "route_mirror.h"

// A position: an entry of the coordinate table, and as vertex_record what
// the host adds for each vertex.
struct location {
  float x, y, z;
};
static_assert(sizeof(location) == 12, "the coordinate table is a packed array of three floats");

typedef boost::adjacency_list<boost::listS, boost::vecS, boost::undirectedS, boost::no_property,
                              boost::property<boost::edge_weight_t, float, boost::no_property>,
                              boost::no_property, boost::listS>
    graph_t;

namespace pathgraph_internal {

struct built_graph {
  const graph_t* graph;                        // null when the handle was never built
  const location* locations;                   // one entry per vertex of graph
  const pathgraph_route::mirror* routes;       // the route search's copy of graph
  const pathgraph_index::edge_index* nearest;  // the nearest-edge index
};

// The graph and table of handle's last build; they stay valid until the
// next build or the handle's deletion.
built_graph built_graph_of(void* handle);

}  // namespace pathgraph_internal

#endif
