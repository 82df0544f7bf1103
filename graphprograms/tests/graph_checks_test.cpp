// Tests of the three checking routines on small hand-built graphs: what each
// accepts, and the one line each failure writes to the error stream.
#include <functional>
#include <ostream>
#include <string>

#include <boost/tuple/tuple.hpp>
#include <gtest/gtest.h>

#include "fault_graph_util.h"
#include "graph_checks.h"
#include "id_graph.h"
#include "capture_util.h"

namespace {

using graphchecks::check_edge_added;
using graphchecks::check_vertex_cleared;
using graphchecks::count_edges;
using Vertex = IdGraph::vertex_descriptor;
using Edge = IdGraph::edge_descriptor;

// Four vertices with ids 10 to 13 and two edges, a-b (id 100) and b-c (id 101).
template <class Graph>
struct SmallGraph {
  SmallGraph() {
    a = add_vertex(IdGraph::vertex_property_type(10), g);
    b = add_vertex(IdGraph::vertex_property_type(11), g);
    c = add_vertex(IdGraph::vertex_property_type(12), g);
    d = add_vertex(IdGraph::vertex_property_type(13), g);
    ab = add_edge(a, b, IdGraph::edge_property_type(100), g).first;
    bc = add_edge(b, c, IdGraph::edge_property_type(101), g).first;
  }
  Graph g;
  Vertex a, b, c, d;
  Edge ab, bc;
};

// --- count_edges ---------------------------------------------------------------

TEST(CountEdges, FollowsEveryChangeAndCountsUndirectedEdgesOnce) {
  IdGraph g;
  EXPECT_EQ(count_edges(g), 0u);
  const Vertex a = add_vertex(g), b = add_vertex(g), c = add_vertex(g);
  add_edge(a, b, g);
  add_edge(b, c, g);
  add_edge(c, a, g);
  EXPECT_EQ(count_edges(g), 3u);
  add_edge(b, a, g);  // already joined: nothing stored
  EXPECT_EQ(count_edges(g), 3u);
  remove_edge(a, b, g);
  EXPECT_EQ(count_edges(g), 2u);
  clear_vertex(c, g);
  EXPECT_EQ(count_edges(g), 0u);
}

// --- check_edge_added ----------------------------------------------------------

struct EdgeCheckCall {
  Edge e;
  Vertex a, b;
  unsigned long expected_id;
  bool inserted;
};

struct EdgeCheckCase {
  const char* name;
  // Builds the arguments on the fixture graph; `detached` is a property object
  // outside the graph for descriptors that name no stored edge.
  std::function<EdgeCheckCall(SmallGraph<IdGraph>&, IdGraph::edge_property_type& detached)> make;
  bool accepted;
  const char* line;  // what the error stream gets, newline included
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EdgeCheckCase& c, std::ostream* os) { *os << c.name; }

class CheckEdgeAdded : public ::testing::TestWithParam<EdgeCheckCase> {};

TEST_P(CheckEdgeAdded, AcceptsOrWritesTheFirstFailure) {
  SmallGraph<IdGraph> s;
  IdGraph::edge_property_type detached(7);
  const EdgeCheckCall call = GetParam().make(s, detached);
  const auto edge_ids = get(edge_id, s.g);
  StreamCapture capture;
  const bool accepted =
      check_edge_added(s.g, call.e, call.a, call.b, edge_ids, call.expected_id, call.inserted);
  EXPECT_EQ(accepted, GetParam().accepted);
  EXPECT_EQ(capture.err(), GetParam().line);
  EXPECT_EQ(capture.out(), "");
}

const EdgeCheckCase kEdgeCheckCases[] = {
    {"NewEdgeWithItsId",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type&) {
       Edge e;
       bool inserted;
       boost::tuples::tie(e, inserted) = add_edge(s.c, s.d, IdGraph::edge_property_type(102), s.g);
       return EdgeCheckCall{e, s.c, s.d, 102, inserted};
     },
     true, ""},
    // The existing edge keeps its id although the add passed another one.
    {"RepeatedEdgeInReverseOrder",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type&) {
       Edge e;
       bool inserted;
       boost::tuples::tie(e, inserted) = add_edge(s.b, s.a, IdGraph::edge_property_type(103), s.g);
       return EdgeCheckCall{e, s.b, s.a, 103, inserted};
     },
     true, ""},
    {"SourceIsNotA",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type&) {
       return EdgeCheckCall{s.ab, s.c, s.b, 100, true};
     },
     false, "    Failed, vertex a not source of e.\n"},
    // The source check comes first: a wrong id is not reported as well.
    {"SourceIsNotAAndIdIsWrong",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type&) {
       return EdgeCheckCall{s.ab, s.c, s.b, 999, true};
     },
     false, "    Failed, vertex a not source of e.\n"},
    {"TargetIsNotB",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type&) {
       return EdgeCheckCall{s.ab, s.a, s.c, 100, true};
     },
     false, "    Failed, vertex b not target of e.\n"},
    {"EndsNotAdjacent",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type& detached) {
       return EdgeCheckCall{Edge(s.a, s.d, &detached), s.a, s.d, 7, true};
     },
     false, "    Failed, not adj.\n"},
    // Adjacent ends, but the descriptor names no stored edge.
    {"EdgeNotStored",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type& detached) {
       return EdgeCheckCall{Edge(s.a, s.b, &detached), s.a, s.b, 7, true};
     },
     false, "    Failed, not in edge set.\n"},
    {"InsertedWithAnotherId",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type&) {
       return EdgeCheckCall{s.ab, s.a, s.b, 101, true};
     },
     false, "    Failed, invalid edge property.\n"},
    // Not inserted: the id must be the one of the edge joining a and b, not
    // expected_id, so a matching expected_id does not save it.
    {"NotInsertedButCarriesAnotherEdgesId",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type&) {
       return EdgeCheckCall{Edge(s.a, s.b, s.bc.get_property()), s.a, s.b, 101, false};
     },
     false, "    Failed, invalid edge property.\n"},
    {"NotInsertedIgnoresExpectedId",
     [](SmallGraph<IdGraph>& s, IdGraph::edge_property_type&) {
       return EdgeCheckCall{s.ab, s.a, s.b, 555, false};
     },
     true, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckEdgeAdded, ::testing::ValuesIn(kEdgeCheckCases),
                         [](const ::testing::TestParamInfo<EdgeCheckCase>& param_info) {
                           return param_info.param.name;
                         });

TEST(CheckEdgeAddedCounts, LibraryCountDisagreeingWithTheWalk) {
  SmallGraph<faultgraphs::EdgeMiscountGraph> s;
  StreamCapture capture;
  EXPECT_FALSE(check_edge_added(s.g, s.ab, s.a, s.b, get(edge_id, s.g), 100, true));
  EXPECT_EQ(capture.err(), "    Failed, invalid number of edges.\n");
}

// --- check_vertex_cleared ------------------------------------------------------

TEST(CheckVertexCleared, ClearedVertexPasses) {
  SmallGraph<IdGraph> s;
  clear_vertex(s.b, s.g);
  StreamCapture capture;
  EXPECT_TRUE(check_vertex_cleared(s.g, s.b, get(vertex_id, s.g)));
  EXPECT_EQ(capture.err(), "");
}

TEST(CheckVertexCleared, VertexWithNeighboursFails) {
  SmallGraph<IdGraph> s;
  StreamCapture capture;
  EXPECT_FALSE(check_vertex_cleared(s.g, s.c, get(vertex_id, s.g)));
  EXPECT_EQ(capture.err(), "should not have found vertex 12\n");
}

// Neighbours are matched by id: another vertex carrying the cleared vertex's
// id still counts as the cleared vertex.
TEST(CheckVertexCleared, NeighbourWithTheSameIdFails) {
  SmallGraph<IdGraph> s;
  clear_vertex(s.b, s.g);
  const Vertex twin = add_vertex(IdGraph::vertex_property_type(11), s.g);
  add_edge(s.d, twin, s.g);
  StreamCapture capture;
  EXPECT_FALSE(check_vertex_cleared(s.g, s.b, get(vertex_id, s.g)));
  EXPECT_EQ(capture.err(), "should not have found vertex 11\n");
}

}  // namespace
