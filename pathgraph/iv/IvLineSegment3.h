// Straight segment between two 3-D points, with the nearest-point and
// squared-distance queries of the segment kit, all in 32-bit floats. A
// segment whose ends coincide is a point: both queries then answer with that
// end, never with a NaN. The ends are returned as stored, not recomputed.
#ifndef PATHGRAPH_IV_IVLINESEGMENT3_H
#define PATHGRAPH_IV_IVLINESEGMENT3_H

#include "IvVector3.h"

class IvLineSegment3 {
 public:
  // Joins end0 to end1; the segment keeps copies of both.
  IvLineSegment3(const IvVector3& end0, const IvVector3& end1);

  // Returns the point of the segment nearest to point: end0 when point
  // projects at or before end0, end1 when at or beyond end1, otherwise the
  // foot of the perpendicular.
  IvVector3 ClosestPoint(const IvVector3& point) const;

  // Returns the squared distance from point to the nearest point of the
  // segment and stores in t_out that point's position along the segment,
  // 0 at end0 and 1 at end1 (0 for a segment of zero length).
  friend float DistanceSquared(const IvLineSegment3& segment, const IvVector3& point, float& t_out);

 private:
  // Parameter in [0, 1] of the nearest point, and that point itself.
  IvVector3 Nearest(const IvVector3& point, float& t_out) const;

  IvVector3 mEnd0;
  IvVector3 mEnd1;
  IvVector3 mDirection;  // mEnd1 - mEnd0
};

/* --- Inline definitions: the nearest-edge scan runs these once per edge --- */

inline IvLineSegment3::IvLineSegment3(const IvVector3& end0, const IvVector3& end1)
    : mEnd0(end0), mEnd1(end1), mDirection(end1 - end0) {}

inline IvVector3 IvLineSegment3::Nearest(const IvVector3& point, float& t_out) const {
  const float along = (point - mEnd0).Dot(mDirection);
  // A zero-length segment has along == 0 and lands here, so the division
  // below never sees a zero denominator.
  if (!(along > 0.0f)) {
    t_out = 0.0f;
    return mEnd0;
  }
  const float length_squared = mDirection.Dot(mDirection);
  if (along >= length_squared) {
    t_out = 1.0f;
    return mEnd1;
  }
  t_out = along / length_squared;
  return mEnd0 + mDirection * t_out;
}

inline IvVector3 IvLineSegment3::ClosestPoint(const IvVector3& point) const {
  float t;
  return Nearest(point, t);
}

inline float DistanceSquared(const IvLineSegment3& segment, const IvVector3& point, float& t_out) {
  const IvVector3 offset = point - segment.Nearest(point, t_out);
  return offset.Dot(offset);
}

#endif
