// The motion reference sensor: per motion reference of a task, a sensor class
// that wraps the framework's motion-reference runtime, keeps its frames on the
// simulation clock and serves them to observations, rewards, monitors and
// snapshots.
#pragma once

#include <memory>

#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::mimicfeed {

inline constexpr const char* kEngine = "isaacsim";
// Two sensor times, or a reference time and the sensor time, closer than this are equal.
inline constexpr double kTimeTolerance = 1e-6;

// What one factory call closes over; shared by the two classes it defines.
struct Feed {
  py::object view;        // the reference's engine view
  py::object model_path;  // the robot's model path for this engine
  ClassRef cls;           // the Mimicfeed class of this call (for super())
};
using FeedPtr = std::shared_ptr<const Feed>;

// The module's globals, read when a sensor initialises (bound by the module init).
extern Globals globals;
// Empties the per-step reference-frame mapping when one is installed.
void clear_reference_cache(py::handle self);
// Per-environment index tensor on the sensor's device: every environment for
// None, the checked ids otherwise (an empty sequence gives an empty index;
// float, bool, other-device, negative and too-large ids are refused).
py::object index_tensor(py::handle self, py::handle env_ids);

// The class body, in class order.
// `sequence` is collections.abc.Sequence, for the annotations.
void add_life_cycle(ClassBuilder& b, const FeedPtr& feed, py::handle sequence);  // _initialize_impl .. reset
void add_scene_and_snapshots(ClassBuilder& b, const FeedPtr& feed);              // bind_origins .. match_scene
void add_queries(ClassBuilder& b, const FeedPtr& feed);                          // aiming_frame_idx .. joint_names
void add_buffer_refresh(ClassBuilder& b);                                        // _update_buffers_impl

}  // namespace orvo::mimicfeed
