// The graph type shared by graphdrill and graphsketch: undirected, with
// vertices and out-edges held in sets (no parallel edges, stable opaque vertex
// handles) and one unsigned long id on every vertex and every edge, reached
// through the property tags declared here.
#ifndef GRAPHPROGRAMS_ID_GRAPH_H
#define GRAPHPROGRAMS_ID_GRAPH_H

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/properties.hpp>

enum vertex_id_t { vertex_id = 500 };
enum edge_id_t { edge_id = 501 };

// The graph library only lets a tag name a vertex or an edge property once it
// knows which kind the tag is.
namespace boost {
BOOST_INSTALL_PROPERTY(vertex, id);
BOOST_INSTALL_PROPERTY(edge, id);
}  // namespace boost

using IdGraph =
    boost::adjacency_list<boost::setS, boost::setS, boost::undirectedS,
                          boost::property<vertex_id_t, unsigned long, boost::no_property>,
                          boost::property<edge_id_t, unsigned long, boost::no_property>,
                          boost::no_property, boost::listS>;

#endif  // GRAPHPROGRAMS_ID_GRAPH_H
