// The cycles of graphdrill: ten rounds of random edge insertions and
// removals, vertex additions, clearing and removal on a graph with an id on
// every vertex and edge, narrated on std::cerr, dumped on std::cout and
// checked after every change. A template over the graph and the random
// generator so that tests can drive it with other draws or a faulty graph.
#ifndef GRAPHPROGRAMS_GRAPH_DRILL_H
#define GRAPHPROGRAMS_GRAPH_DRILL_H

#include <iostream>
#include <utility>

#include <boost/graph/graph_traits.hpp>
#include <boost/graph/graph_utility.hpp>
#include <boost/graph/random.hpp>
#include <boost/tuple/tuple.hpp>

#include "graph_checks.h"
#include "id_graph.h"

namespace graphdrill {

constexpr int kResultPassed = 0;
constexpr int kResultFailed = -1;

constexpr unsigned kStartingVertices = 5;
constexpr unsigned kCycles = 10;
constexpr unsigned kAddEdgeAttempts = 6;
constexpr unsigned kRemoveEdgeAttempts = 2;
constexpr unsigned kAddEdgeAfterVertexAttempts = 2;

constexpr char kPassedLine[] = "           Passed.";
constexpr char kRemovalFailedLine[] = "    Failed.";
constexpr char kCountFailedPrefix[] = "    Failed. N = ";
constexpr char kCountFailedMiddle[] = " but should be ";
constexpr char kNewVertexFailedPrefix[] = "   Failed, ";
constexpr char kPassLine[] = "tests PASSSEDD!!!";
// A removal attempt that finds no edge is skipped with this line and is not
// a failure: there is nothing to pick, and picking from an empty edge range
// would read past its end.
constexpr char kNoEdgeLine[] = "no edge to remove, attempt skipped";

// One run over one graph. Holds the id maps, both id counters and the result
// code; the graph and the generator stay the caller's.
template <class Graph, class Generator>
class Drill {
 public:
  Drill(Graph& graph, Generator& generator)
      : g_(graph),
        gen_(generator),
        vertex_ids_(get(vertex_id, graph)),
        edge_ids_(get(edge_id, graph)) {}

  // Adds the starting vertices, runs the cycles until they are done or a
  // failure ends the run, writes the pass line when nothing failed, and
  // returns the result code (kResultPassed or kResultFailed).
  int run() {
    for (unsigned i = 0; i < kStartingVertices; ++i) {
      add_vertex(VertexProperty(next_vertex_id_++), g_);
    }
    for (unsigned cycle = 0; cycle < kCycles; ++cycle) {
      if (!run_cycle()) {
        break;
      }
    }
    if (result_ == kResultPassed) {
      std::cout << kPassLine << std::endl;
    }
    return result_;
  }

 private:
  using Traits = boost::graph_traits<Graph>;
  using Vertex = typename Traits::vertex_descriptor;
  using Edge = typename Traits::edge_descriptor;
  using VertexProperty = typename Graph::vertex_property_type;
  using EdgeProperty = typename Graph::edge_property_type;
  // The maps as get() hands them out for this graph, whatever type it derives from.
  using VertexIdMap = decltype(get(vertex_id, std::declval<Graph&>()));
  using EdgeIdMap = decltype(get(edge_id, std::declval<Graph&>()));

  // Returns false when a failure ended the run.
  bool run_cycle() {
    add_edges();
    remove_edges_by_ends();
    remove_edges_by_descriptor();
    if (!add_vertices()) {
      return false;
    }
    add_edges_to_new_vertices();
    if (!clear_random_vertex()) {
      return false;
    }
    remove_cleared_vertex();
    return true;
  }

  // --- Phase 1: add_edge between two distinct random vertices ---------------

  void add_edges() {
    std::cerr << "Testing add_edge ..." << std::endl;
    for (unsigned attempt = 0; attempt < kAddEdgeAttempts; ++attempt) {
      const Vertex a = boost::random_vertex(g_, gen_);
      Vertex b;
      do {
        b = boost::random_vertex(g_, gen_);
      } while (b == a);
      std::cerr << "add_edge(" << id_of(a) << "," << id_of(b) << ")" << std::endl;
      Edge e;
      bool inserted;
      boost::tuples::tie(e, inserted) = add_edge(a, b, EdgeProperty(next_edge_id_), g_);
      ++next_edge_id_;
      std::cout << "inserted: " << inserted << std::endl;
      std::cout << "source(e,g)" << source(e, g_) << std::endl;
      std::cout << "target(e,g)" << target(e, g_) << std::endl;
      std::cout << "edge_id[e] = " << get(edge_ids_, e) << std::endl;
      dump_edges_with_ids();
      dump_graph();
      std::cout << "finished printing" << std::endl;
      if (!graphchecks::check_edge_added(g_, e, a, b, edge_ids_, next_edge_id_ - 1, inserted)) {
        result_ = kResultFailed;
        return;
      }
    }
  }

  // --- Phases 2 and 3: remove random edges -----------------------------------

  // Returns true when there is an edge to pick; otherwise narrates the
  // skipped attempt.
  bool has_edge_to_remove() {
    typename Traits::edge_iterator first, last;
    boost::tuples::tie(first, last) = edges(g_);
    if (first == last) {
      std::cerr << kNoEdgeLine << std::endl;
      return false;
    }
    return true;
  }

  void write_removal_verdict(bool failed) {
    if (failed) {
      result_ = kResultFailed;
      std::cerr << kRemovalFailedLine << std::endl;
    } else {
      std::cerr << kPassedLine << std::endl;
    }
  }

  // Runs the attempts of one removal phase. Each attempt dumps the edges,
  // picks a random edge, narrates it and hands it with its end points to
  // remove_and_check, which removes it, dumps the graph and returns true when
  // a check failed; a failure ends the attempts. Then writes the verdict.
  template <class RemoveAndCheck>
  void remove_random_edges(const char* heading, RemoveAndCheck remove_and_check) {
    std::cerr << heading << std::endl;
    bool failed = false;
    for (unsigned attempt = 0; attempt < kRemoveEdgeAttempts && !failed; ++attempt) {
      dump_edges();
      if (!has_edge_to_remove()) {
        continue;
      }
      const Edge e = boost::random_edge(g_, gen_);
      Vertex a, b;
      boost::tuples::tie(a, b) = boost::incident(e, g_);
      std::cerr << "remove_edge(" << id_of(a) << "," << id_of(b) << ")" << std::endl;
      failed = remove_and_check(e, a, b);
    }
    write_removal_verdict(failed);
  }

  void remove_edges_by_ends() {
    remove_random_edges("Testing remove_edge(u, v, g) ...", [this](Edge, Vertex a, Vertex b) {
      remove_edge(a, b, g_);
      dump_graph();
      dump_edges();
      return boost::is_adjacent(g_, a, b) || boost::in_edge_set(g_, a, b) ||
             num_edges(g_) != graphchecks::count_edges(g_);
    });
  }

  void remove_edges_by_descriptor() {
    remove_random_edges("Testing remove_edge(e, g) ...", [this](Edge e, Vertex, Vertex) {
      const auto count_before = num_edges(g_);
      remove_edge(e, g_);
      dump_graph();
      dump_edges();
      return num_edges(g_) + 1 != count_before || num_edges(g_) != graphchecks::count_edges(g_);
    });
  }

  // --- Phase 4: add two vertices ---------------------------------------------

  void write_count_failure(unsigned long count, unsigned long expected) {
    std::cerr << kCountFailedPrefix << count << kCountFailedMiddle << expected << std::endl;
  }

  // Fails the run with "<prefix><id of w><suffix>".
  bool end_run_on_new_vertex(Vertex w, const char* suffix) {
    result_ = kResultFailed;
    std::cerr << kNewVertexFailedPrefix << id_of(w) << suffix << std::endl;
    return false;
  }

  // Returns false when a failure ended the run.
  bool add_vertices() {
    std::cerr << "Testing add_vertex ..." << std::endl;
    const auto count_before = num_vertices(g_);
    new_u_ = add_vertex(g_);
    new_v_ = add_vertex(g_);
    put(vertex_ids_, new_u_, next_vertex_id_++);
    put(vertex_ids_, new_v_, next_vertex_id_++);
    dump_vertices();
    dump_graph();
    dump_edges();

    for (const Vertex w : {new_u_, new_v_}) {
      if (!boost::in_vertex_set(g_, w)) {
        return end_run_on_new_vertex(w, " not in vertices(g)");
      }
    }
    for (const Vertex w : {new_u_, new_v_}) {
      typename Traits::out_edge_iterator first, last;
      boost::tuples::tie(first, last) = out_edges(w, g_);
      if (first != last) {
        return end_run_on_new_vertex(w, " should not have any out-edges yet");
      }
    }
    typename Traits::edge_iterator ei, ei_end;
    for (boost::tuples::tie(ei, ei_end) = edges(g_); ei != ei_end; ++ei) {
      const Vertex s = source(*ei, g_);
      const Vertex t = target(*ei, g_);
      if (s == new_u_ || t == new_u_ || s == new_v_ || t == new_v_) {
        const Vertex hit = (s == new_u_ || t == new_u_) ? new_u_ : new_v_;
        result_ = kResultFailed;
        std::cerr << kNewVertexFailedPrefix << id_of(hit) << " should not have any edges"
                  << std::endl;
        break;
      }
    }
    const auto count = num_vertices(g_);
    if (count - 2 != count_before) {
      result_ = kResultFailed;
      write_count_failure(count, count_before + 2);
      return false;
    }
    std::cerr << kPassedLine << std::endl;
    return true;
  }

  // --- Phase 5: join the new vertices to random ones -------------------------

  void add_edges_to_new_vertices() {
    std::cerr << "Testing add_edge after add_vertex ..." << std::endl;
    for (unsigned attempt = 0; attempt < kAddEdgeAfterVertexAttempts; ++attempt) {
      Vertex x = boost::random_vertex(g_, gen_);
      Vertex y = boost::random_vertex(g_, gen_);
      while (x == new_u_) {
        x = boost::random_vertex(g_, gen_);
      }
      while (y == new_v_) {
        y = boost::random_vertex(g_, gen_);
      }
      Edge e;
      bool inserted;

      std::cerr << "add_edge(" << id_of(new_u_) << "," << id_of(x) << ")" << std::endl;
      boost::tuples::tie(e, inserted) = add_edge(new_u_, x, EdgeProperty(next_edge_id_), g_);
      ++next_edge_id_;
      if (!graphchecks::check_edge_added(g_, e, new_u_, x, edge_ids_, next_edge_id_ - 1,
                                         inserted)) {
        result_ = kResultFailed;
        return;
      }

      std::cerr << "add_edge(" << id_of(y) << "," << id_of(new_v_) << ")" << std::endl;
      boost::tuples::tie(e, inserted) = add_edge(y, new_v_, g_);
      if (inserted) {
        put(edge_ids_, e, next_edge_id_);
      }
      ++next_edge_id_;
      if (!graphchecks::check_edge_added(g_, e, y, new_v_, edge_ids_, next_edge_id_ - 1,
                                         inserted)) {
        result_ = kResultFailed;
        return;
      }
    }
  }

  // --- Phase 6: clear a random vertex ----------------------------------------

  // Returns false when a failure ended the run.
  bool clear_random_vertex() {
    cleared_ = boost::random_vertex(g_, gen_);
    std::cerr << "Testing clear vertex ..." << std::endl;
    dump_graph();
    std::cerr << "clearing vertex " << id_of(cleared_) << std::endl;
    clear_vertex(cleared_, g_);
    dump_graph();
    dump_edges();
    if (graphchecks::check_vertex_cleared(g_, cleared_, vertex_ids_) &&
        num_edges(g_) == graphchecks::count_edges(g_)) {
      std::cerr << " Passed." << std::endl;
      return true;
    }
    std::cerr << "**** Failed" << std::endl;
    result_ = kResultFailed;
    return false;
  }

  // --- Phase 7: remove the cleared vertex ------------------------------------

  void remove_cleared_vertex() {
    std::cerr << "Testing remove vertex ..." << std::endl;
    std::cerr << "removing vertex " << id_of(cleared_) << std::endl;
    const auto count_before = num_vertices(g_);
    remove_vertex(cleared_, g_);
    dump_graph();
    dump_edges();

    unsigned long walked = 0;
    typename Traits::vertex_iterator vi, vi_end;
    for (boost::tuples::tie(vi, vi_end) = vertices(g_); vi != vi_end; ++vi) {
      ++walked;
    }
    if (walked != count_before - 1) {
      result_ = kResultFailed;
      write_count_failure(walked, count_before - 1);
    }
    const auto count = num_vertices(g_);
    if (count == count_before - 1) {
      std::cerr << kPassedLine << std::endl;
    } else {
      result_ = kResultFailed;
      write_count_failure(count, count_before - 1);
    }
  }

  // --- Dumps -----------------------------------------------------------------
  // The library's print functions end their lines without flushing; each dump
  // is flushed so that it reaches standard output before the next narration
  // line reaches the error stream, wherever the two streams lead.

  void dump_vertices() {
    boost::print_vertices(g_, vertex_ids_);
    std::cout.flush();
  }
  void dump_graph() {
    boost::print_graph(g_, vertex_ids_);
    std::cout.flush();
  }
  void dump_edges() {
    boost::print_edges(g_, vertex_ids_);
    std::cout.flush();
  }
  void dump_edges_with_ids() {
    boost::print_edges2(g_, vertex_ids_, edge_ids_);
    std::cout.flush();
  }

  unsigned long id_of(Vertex w) { return get(vertex_ids_, w); }

  Graph& g_;
  Generator& gen_;
  VertexIdMap vertex_ids_;
  EdgeIdMap edge_ids_;
  unsigned long next_vertex_id_ = 0;
  unsigned long next_edge_id_ = 0;
  int result_ = kResultPassed;
  Vertex new_u_{};  // the two vertices of phase 4, joined up in phase 5
  Vertex new_v_{};
  Vertex cleared_{};  // the vertex of phase 6, removed in phase 7
};

// Runs the whole drill on an empty graph and returns the result code.
template <class Graph, class Generator>
int drill_run(Graph& g, Generator& gen) {
  return Drill<Graph, Generator>(g, gen).run();
}

}  // namespace graphdrill

#endif  // GRAPHPROGRAMS_GRAPH_DRILL_H
