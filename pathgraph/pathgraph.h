/* Path finding over points in 3-D space joined by undirected edges: a host
 * collects vertices and edges in a handle, builds a graph weighted by the
 * edges' straight-line lengths, then asks for least-cost routes (A* search)
 * and for the stored edge nearest to a position. Usable from C and C++; the
 * host links the object with g++ (it needs libstdc++). */
#ifndef PATHGRAPH_H
#define PATHGRAPH_H

#include <stdint.h>

/* Version of these headers, from the project version:
 * PATHGRAPH_VERSION_MAJOR, _MINOR, _PATCH, _STRING ("1.0.0") and
 * PATHGRAPH_VERSION_NUMBER (major * 10000 + minor * 100 + patch, for #if). */
#include "pathgraph_version.h"

#if defined(__GNUC__)
#define PATHGRAPH_API __attribute__((visibility("default")))
#else
#define PATHGRAPH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A graph handle is an opaque pointer made by GRAPH_new; the host only
 * passes it back. Calls on one handle must not overlap, searches included:
 * they share the handle's work memory. Separate handles are independent. */

/* Returns a new empty handle, owned by the caller until GRAPH_delete, and
 * prints "pathgraph: graph=<address>" on stdout. Never returns null: out of
 * memory raises std::bad_alloc (a C host cannot catch it). */
PATHGRAPH_API void *GRAPH_new(void);

/* Appends a vertex at (x, y, z); its id is the number of vertices added to
 * this handle before it. Returns 1. handle must not be null; out of memory
 * raises std::bad_alloc. */
PATHGRAPH_API int32_t GRAPH_add_vertex(void *handle, float x, float y, float z);

/* Appends an undirected edge between two vertex ids, unchecked until the next
 * build. Returns 1. handle must not be null; out of memory raises
 * std::bad_alloc. */
PATHGRAPH_API int32_t GRAPH_add_edge(void *handle, uint32_t source, uint32_t target);

/* Replaces the handle's graph and coordinate table with ones made from every
 * record added so far; an edge naming an id at or above the vertex count is
 * left out. An edge's weight is its length as a float; an edge with an end
 * at a NaN or infinite coordinate, or longer than the largest float, has no
 * finite weight and no route uses it. Returns 1. handle must not be null;
 * out of memory raises std::bad_alloc and leaves the handle as if never
 * built. */
PATHGRAPH_API int32_t GRAPH_build(void *handle);

/* Prints "DEconstructed!" and releases the handle with everything it owns;
 * route arrays already handed out stay the caller's. A null handle is
 * ignored and nothing is printed. */
PATHGRAPH_API void GRAPH_delete(void *handle);

/* Searches the last built graph for the least-cost route from start to goal
 * over edges of finite weight. Stores through route_out a malloc'd array of
 * count_out vertex ids, start first and goal last, which the caller releases
 * with free, and the route's length (finite) through length_out. No route
 * (ids out of range, goal unreachable, handle never built, or every way to
 * the goal longer in total than the largest float, though each of its edges
 * is finite) gives count 0 and length 0 with a (possibly zero-sized) array
 * that is still the caller's to free. Returns the array; if it cannot be
 * allocated, prints "ptr == NULL!", stores null and 0, leaves length_out
 * untouched and returns null. Out of memory during the search raises
 * std::bad_alloc and stores nothing. No pointer argument may be null. */
PATHGRAPH_API uint32_t *GRAPH_do_astar(void *handle, uint32_t start, uint32_t goal,
                                       uint32_t **route_out, int32_t *count_out, float *length_out);

/* Stores through source_out and target_out the ids, as added, of the edge
 * record passing nearest to position (three floats x, y, z, read only); the
 * earliest added wins a tie. Uses the coordinates of the last build and
 * skips records naming ids outside it, records with an end at a NaN or
 * infinite coordinate and records whose squared distance is not a number;
 * with no other record, a position that is not finite, or never built,
 * stores 0 and 0. Returns 1. No argument may be null. */
PATHGRAPH_API int32_t GRAPH_getNearestEdge(void *handle, const float *position,
                                           uint32_t *source_out, uint32_t *target_out);

/* Stores through result (three floats) the point of the segment from end_a
 * to end_b nearest to position; a segment with coinciding ends gives end_a.
 * Keeps no pointer. Returns 1. No argument may be null. */
PATHGRAPH_API int32_t MATH_nearest_point_on_linesegment(const float *end_a, const float *end_b,
                                                        const float *position, float *result);

#ifdef __cplusplus
}
#endif

#endif
