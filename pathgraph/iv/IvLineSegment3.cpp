// Nearest point of a 3-D segment and the squared distance to it, all in
// 32-bit floats. The ends are returned as stored, not recomputed from the
// direction, so a query beyond an end gives that end exactly.
#include "IvLineSegment3.h"

IvLineSegment3::IvLineSegment3(const IvVector3& end0, const IvVector3& end1)
    : mEnd0(end0), mEnd1(end1), mDirection(end1 - end0) {}

IvVector3 IvLineSegment3::Nearest(const IvVector3& point, float& t_out) const {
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

IvVector3 IvLineSegment3::ClosestPoint(const IvVector3& point) const {
    float t;
    return Nearest(point, t);
}

float DistanceSquared(const IvLineSegment3& segment, const IvVector3& point, float& t_out) {
    const IvVector3 offset = point - segment.Nearest(point, t_out);
    return offset.Dot(offset);
}
