// The 3-D segment kit on its own: squared distances and the position along
// the segment, zero-length segments, and agreement with a double-precision
// projection on seeded random segments.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "iv/IvLineSegment3.h"
#include "iv/IvVector3.h"

namespace {

// The segment runs along y from 0 to 10, so each expected value can be worked by hand. Point (3,
// 5, 4) projects to y = 5, giving t = 0.5 and 9 + 16 = 25. Point (1, 12, 0) lies past the far end,
// so t is held at 1 and the distance is 1 + 4 = 5.
TEST(SegmentKit, DistanceSquaredAndPositionAlong) {
  const IvLineSegment3 segment(IvVector3(0.0f, 0.0f, 0.0f), IvVector3(0.0f, 10.0f, 0.0f));
  struct Case {
    IvVector3 point;
    float distance_squared, t;
  } cases[] = {
      {IvVector3(3.0f, 5.0f, 4.0f), 25.0f, 0.5f},
      {IvVector3(0.0f, -2.0f, 0.0f), 4.0f, 0.0f},
      {IvVector3(1.0f, 12.0f, 0.0f), 5.0f, 1.0f},
      {IvVector3(0.0f, 2.5f, 0.0f), 0.0f, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "point " << c.point.x << "," << c.point.y << "," << c.point.z);
    // Starts outside 0..1 so that a call that never writes t fails the check below.
    float t = -1.0f;
    EXPECT_EQ(DistanceSquared(segment, c.point, t), c.distance_squared);
    EXPECT_EQ(t, c.t);
  }
}

TEST(SegmentKit, ZeroLengthSegmentIsItsEnd) {
  const IvVector3 end(1.0f, 2.0f, 3.0f);
  const IvLineSegment3 segment(end, end);
  // The far point's squared offsets, about 1e40, overflow float, so both sides of the distance
  // check become infinity, which compares equal; a NaN would not.
  for (const IvVector3& p :
       {IvVector3(1.0f, 2.0f, 3.0f), IvVector3(4.0f, 6.0f, 3.0f), IvVector3(-1e20f, 0.0f, 1e20f)}) {
    float t = -1.0f;
    const float d = DistanceSquared(segment, p, t);
    const IvVector3 nearest = segment.ClosestPoint(p);
    EXPECT_FALSE(std::isnan(d));
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(nearest.x, end.x);
    EXPECT_EQ(nearest.y, end.y);
    EXPECT_EQ(nearest.z, end.z);
    const float dx = p.x - end.x, dy = p.y - end.y, dz = p.z - end.z;
    EXPECT_EQ(d, dx * dx + dy * dy + dz * dz);
  }
}

TEST(SegmentKit, AssignmentCopiesAllComponents) {
  // Each component starts at a value the source lacks, so one left uncopied still reads 9.
  IvVector3 target(9.0f, 9.0f, 9.0f);
  const IvVector3 source(-1.0f, 0.5f, 2.0f);
  target = source;
  EXPECT_EQ(target.x, -1.0f);
  EXPECT_EQ(target.y, 0.5f);
  EXPECT_EQ(target.z, 2.0f);
}

// Reference: clamp the projection parameter in double precision.
TEST(SegmentKit, AgreesWithADoublePrecisionProjection) {
  std::mt19937 rng(7331);
  std::uniform_real_distribution<float> coord(-50.0f, 50.0f);
  for (int i = 0; i < 2000; ++i) {
    const IvVector3 a(coord(rng), coord(rng), coord(rng));
    const IvVector3 b(coord(rng), coord(rng), coord(rng));
    const IvVector3 p(coord(rng), coord(rng), coord(rng));
    // Widening before the subtraction keeps the difference from being rounded to float.
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y, dz = double(b.z) - a.z;
    const double along =
        (double(p.x) - a.x) * dx + (double(p.y) - a.y) * dy + (double(p.z) - a.z) * dz;
    // fmax returns its other argument when one is NaN, so even coinciding ends, where this is 0/0,
    // would give t = 0.
    const double t = std::fmin(1.0, std::fmax(0.0, along / (dx * dx + dy * dy + dz * dz)));
    const double fx = a.x + t * dx, fy = a.y + t * dy, fz = a.z + t * dz;
    const double expected =
        (p.x - fx) * (p.x - fx) + (p.y - fy) * (p.y - fy) + (p.z - fz) * (p.z - fz);

    const IvLineSegment3 segment(a, b);
    float kit_t;
    const float d = DistanceSquared(segment, p, kit_t);
    const IvVector3 nearest = segment.ClosestPoint(p);
    // The tolerance grows with the distance: near 0 it is 0.001, at 5000 about 5.
    ASSERT_NEAR(d, expected, 1e-3 * (1.0 + expected)) << "case " << i;
    ASSERT_NEAR(kit_t, t, 1e-4) << "case " << i;
    ASSERT_NEAR(nearest.x, fx, 1e-3) << "case " << i;
    ASSERT_NEAR(nearest.y, fy, 1e-3) << "case " << i;
    ASSERT_NEAR(nearest.z, fz, 1e-3) << "case " << i;
  }
}

}  // namespace
