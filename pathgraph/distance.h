// Straight-line distance between two positions as a 32-bit float, as the
// build weighs edges and the route search estimates the rest of a route.
// Internal to the module.
#ifndef PATHGRAPH_DISTANCE_H
#define PATHGRAPH_DISTANCE_H

#include <cmath>

namespace pathgraph_distance {

// straight_line_distance worked out in double, for positions whose squared
// differences overflow a float; rounded to float, it is infinite only where
// the distance itself is beyond the float range.
template <class A, class B>
__attribute__((noinline)) float straight_line_distance_wide(const A& a, const B& b) {
  const double dx = static_cast<double>(a.x) - b.x;
  const double dy = static_cast<double>(a.y) - b.y;
  const double dz = static_cast<double>(a.z) - b.z;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
}

// Where the float computation gives no finite value the double one is used,
// so every finite float result stays exactly as computed in float. a and b
// are anything with float members x, y and z.
template <class A, class B>
inline float straight_line_distance(const A& a, const B& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float dz = a.z - b.z;
  const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (__builtin_expect(std::isfinite(distance), 1)) {
    return distance;
  }
  return straight_line_distance_wide(a, b);
}

template <class P>
inline bool is_finite(const P& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

}  // namespace pathgraph_distance

#endif
