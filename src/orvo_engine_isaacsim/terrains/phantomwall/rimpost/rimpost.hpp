// Edge-cylinder obstacles: cylinders laid along the sharp edges of a terrain
// mesh, found from face angles (Rimpost and its fitting variants), from the
// mesh's feature edges (FeatureRimpost) or from ray-cast images (RayRimpost).
// One translation unit per concern; this header is what they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvo/arrays.hpp"
#include "orvo/settings.hpp"
#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::rimpost {

// NumPy handles the translation units share (torch's are orvo/torch.hpp's).
inline Cached np_asarray("numpy", "asarray");
inline Cached np_float32("numpy", "float32");
inline Cached np_int32("numpy", "int32");

// What one generate run builds. Every generate builds into this first and
// commits it at the end, so a failed run leaves the obstacle as it was.
struct Build {
  py::object device;
  py::object edges_pyt;
  py::object cylinders;
};

// A device object is kept as given; anything else goes through torch.device.
py::object resolve_device(py::handle device);

// The obstacles' settings, read so that they compare as Python compares them.
// A value that is no number of the kind asked (a bool of any kind, an array or
// a tensor of rank 1 or more among them) is a TypeError, and one that fits
// nothing a ValueError, each phrased by must_be() and naming the setting, in
// one phrase per setting that states its whole rule. Every generate reads and
// checks all the settings it will use before it looks at the mesh, so a
// configuration is judged alike on every terrain. Real numbers are read by
// orvo::real_setting (orvo/settings.hpp).
// A real number that is finite: a NaN, an infinity and an integer beyond a
// double's range are refused.
double finite_setting(py::handle value, const char* name);
// A finite real number above 0: a distance below which things count.
double positive_setting(py::handle value, const char* name);
// An angle threshold in degrees, given back in radians (degrees x pi / 180):
// refused when that is below 0, which no angle between two directions is, or
// not finite, as a NaN passes no comparison and an infinite angle has no
// cosine (1e308 degrees overflow as they are converted).
double angle_setting(py::handle value, const char* name);
// An integer (anything operator.index() takes), clamped to 64 bits.
std::int64_t whole_setting(py::handle value, const char* name);
// For a count compared with a real setting: the least whole c for which
// `c >= value` holds (5.5 gives 6), clamped to 64 bits. Refused unless
// finite: a NaN, which every comparison fails, and an infinity.
std::int64_t least_count(py::handle value, const char* name);
// `count` finite real numbers (`count` < 0: any number of them) in a sequence
// (a list, a tuple, an array, a tensor), `whole` the setting that holds them,
// shown in the refusal: "<name> must be <what>, got <whole>.".
std::vector<double> finite_numbers(py::handle sequence, py::ssize_t count, const char* name, const std::string& what,
                                   py::handle whole);
// Rows of `width` finite real numbers in a sequence, as finite_numbers reads them.
std::vector<std::vector<double>> finite_rows(py::handle value, py::ssize_t width, const char* name,
                                             const std::string& what);

// The settings of the cylinder grid: cylinder_radius, a positive length that
// float32 holds, from its least denormal to its largest finite value (the
// grid answers in the points' type, float32 for the volume-points sensor,
// where a smaller radius is 0 and a larger one infinite), and
// num_grid_cells, an integer from 1 to 2^63 - 1, as an int.
struct GridSettings {
  double radius;
  py::object cells;
};
GridSettings grid_settings(py::handle cfg);
double cylinder_radius(py::handle cfg);

// A count that a library reports (a shape entry, a draw, a processor count),
// as an index-sized integer: a TypeError naming `what` when it is no integer.
// (How many rows an id selection names is orvo::count_of.)
py::ssize_t reported_count(py::handle value, const char* what);

// The mesh's faces (F x 3) as 32-bit vertex indices, once every index has
// been checked to name one of the `num_vertices` vertices that the faces will
// be read against: an IndexError naming the mesh's face and vertex counts
// otherwise, before any library sees the faces.
Array<int32_t> checked_faces(py::handle faces, py::ssize_t num_vertices);
// Publishes a host edge array: its float32 tensor copy on `device`, and the
// cylinder grid over its rows with the grid's settings (None when the array
// holds no element).
Build publish(const py::array& edges, const GridSettings& grid, py::object device);
// Sets device, edges_pyt and cylinders, in this order.
void commit(py::handle self, const Build& build);
// The penetration query shared by every edge-cylinder obstacle.
py::object penetration_offset(py::handle self, py::handle points);

// Face-angle obstacle (generate) and the identity edge hook.
void generate_from_face_angles(py::handle self, py::handle mesh, py::handle device);
// Ray-cast obstacle.
void generate_from_ray_scan(py::handle self, py::handle mesh, py::handle device);
// Feature-edge obstacle.
void generate_from_feature_edges(py::handle self, py::handle mesh, py::handle device);

// Debug markers; `with_points` adds the edge-point set of the ray-cast obstacle.
void visualize(py::handle self, bool with_points);
void disable_visualizer(py::handle self, bool with_points);

}  // namespace orvo::rimpost
