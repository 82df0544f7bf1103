// Straight segment between two 3-D points, with the nearest-point and
// squared-distance queries of the segment kit. A segment whose ends coincide
// is a point: both queries then answer with that end, never with a NaN.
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
    friend float DistanceSquared(const IvLineSegment3& segment, const IvVector3& point,
                                 float& t_out);

private:
    // Parameter in [0, 1] of the nearest point, and that point itself.
    IvVector3 Nearest(const IvVector3& point, float& t_out) const;

    IvVector3 mEnd0;
    IvVector3 mEnd1;
    IvVector3 mDirection;  // mEnd1 - mEnd0
};

float DistanceSquared(const IvLineSegment3& segment, const IvVector3& point, float& t_out);

#endif
