// The consistency checks graphdrill runs after each change of its graph:
// an independent edge count, the checks of one edge addition and the check
// that no vertex still lists a cleared vertex as a neighbour. Each failed
// check writes one line to std::cerr.
//
// Graph operations are called unqualified, as the graph library's own
// algorithms call them, so that a graph type can bring its own through
// argument-dependent lookup; the utilities are called by their full names.
#ifndef GRAPHPROGRAMS_GRAPH_CHECKS_H
#define GRAPHPROGRAMS_GRAPH_CHECKS_H

#include <algorithm>
#include <functional>
#include <iostream>

#include <boost/graph/graph_traits.hpp>
#include <boost/graph/graph_utility.hpp>
#include <boost/pending/indirect_cmp.hpp>
#include <boost/tuple/tuple.hpp>

namespace graphchecks {

constexpr char kInvalidEdgePropertyLine[] = "    Failed, invalid edge property.";

// Returns the number of edges met walking edges(g) from first to last.
template <class Graph>
unsigned long count_edges(Graph& g) {
  unsigned long seen = 0;
  typename boost::graph_traits<Graph>::edge_iterator ei, ei_end;
  for (boost::tuples::tie(ei, ei_end) = edges(g); ei != ei_end; ++ei) {
    ++seen;
  }
  return seen;
}

// Returns true when e, as returned by add_edge(a, b, ...), joins a to b, is
// stored in g with the id it should carry and leaves the edge counts in
// agreement. Otherwise writes the line of the first check that failed and
// returns false. When the add inserted nothing, e must carry the id of the
// edge already joining a and b.
template <class Graph, class Edge, class EdgeIdMap>
bool check_edge_added(Graph& g, Edge e, typename boost::graph_traits<Graph>::vertex_descriptor a,
                      typename boost::graph_traits<Graph>::vertex_descriptor b,
                      EdgeIdMap edge_id_map, unsigned long expected_id, bool inserted) {
  if (source(e, g) != a) {
    std::cerr << "    Failed, vertex a not source of e." << std::endl;
    return false;
  }
  if (target(e, g) != b) {
    std::cerr << "    Failed, vertex b not target of e." << std::endl;
    return false;
  }
  if (!boost::is_adjacent(g, a, b)) {
    std::cerr << "    Failed, not adj." << std::endl;
    return false;
  }
  if (!boost::in_edge_set(g, e)) {
    std::cerr << "    Failed, not in edge set." << std::endl;
    return false;
  }
  if (inserted && get(edge_id_map, e) != expected_id) {
    std::cerr << kInvalidEdgePropertyLine << std::endl;
    return false;
  }
  if (!inserted && get(edge_id_map, e) != get(edge_id_map, edge(a, b, g).first)) {
    std::cerr << kInvalidEdgePropertyLine << std::endl;
    return false;
  }
  if (num_edges(g) != count_edges(g)) {
    std::cerr << "    Failed, invalid number of edges." << std::endl;
    return false;
  }
  return true;
}

// Returns true when no vertex of g has a neighbour carrying the id of u.
// Otherwise writes the id of the first such neighbour and returns false.
template <class Graph, class Vertex, class VertexIdMap>
bool check_vertex_cleared(Graph& g, Vertex u, VertexIdMap vertex_id_map) {
  const boost::indirect_cmp<VertexIdMap, std::equal_to<unsigned long>> same_id(vertex_id_map);
  typename boost::graph_traits<Graph>::vertex_iterator vi, vi_end;
  for (boost::tuples::tie(vi, vi_end) = vertices(g); vi != vi_end; ++vi) {
    typename boost::graph_traits<Graph>::adjacency_iterator ai, ai_end;
    boost::tuples::tie(ai, ai_end) = adjacent_vertices(*vi, g);
    const auto found = std::find_if(ai, ai_end, std::bind(same_id, u, std::placeholders::_1));
    if (found != ai_end) {
      std::cerr << "should not have found vertex " << get(vertex_id_map, *found) << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace graphchecks

#endif  // GRAPHPROGRAMS_GRAPH_CHECKS_H
