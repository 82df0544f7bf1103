// Minimal 3-D vector of the segment kit: three 32-bit floats x, y, z and the
// few operations the segment code needs. The path-finding module copies host
// positions and coordinate-table entries into it before any geometry.
#ifndef PATHGRAPH_IV_IVVECTOR3_H
#define PATHGRAPH_IV_IVVECTOR3_H

class IvVector3 {
 public:
  IvVector3() : x(0.0f), y(0.0f), z(0.0f) {}
  IvVector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  IvVector3(const IvVector3& other) = default;

  // Copies the three components; the module relies on nothing more.
  IvVector3& operator=(const IvVector3& other) {
    x = other.x;
    y = other.y;
    z = other.z;
    return *this;
  }

  IvVector3 operator+(const IvVector3& other) const {
    return IvVector3(x + other.x, y + other.y, z + other.z);
  }
  IvVector3 operator-(const IvVector3& other) const {
    return IvVector3(x - other.x, y - other.y, z - other.z);
  }
  IvVector3 operator*(float scalar) const { return IvVector3(x * scalar, y * scalar, z * scalar); }
  float Dot(const IvVector3& other) const { return x * other.x + y * other.y + z * other.z; }

  float x, y, z;
};

#endif
