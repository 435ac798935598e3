// Internals shared by the monitor reference readers.
//
// The measures run every step inside every tracking monitor, so the hot paths
// talk to torch through the shared layer's interned names, vectorcalls and
// torch callables held for the life of the process.
#pragma once

#include "orvo/support.hpp"
#include "orvo/torch.hpp"

namespace orvo::watchbasis {

// Names more than one part of the module reads (the module compiles as one
// translation unit, so each is defined once, here).
inline Name n_name("name"), n_scene("scene"), n_data("data"), n_runtime("_runtime"), n_ref("ref"), n_joints("joints"),
    n_links("links"), n_joint_names("joint_names"), n_joint_ids("joint_ids"), n_body_ids("body_ids"),
    n_preserve_order("preserve_order"), n_device("device"), n_index_select("index_select");

// ---------------------------------------------------------------------------
// Reader preparation and channel masks
// ---------------------------------------------------------------------------

// The mask contract on an already fetched `reference.data`; `mask` is the
// mask's name (a str).
bool has_mask(py::handle reference, py::handle data, py::handle mask);
void prepare_reference_readers(py::handle scene_entity_cfg, py::handle env, py::handle term_cfg);

// ---------------------------------------------------------------------------
// Joint and link correspondence
// ---------------------------------------------------------------------------

// The permutation that puts reference joint values into the robot's order, or
// None when no re-ordering is needed. Built once per robot selector on `device`.
py::object native_joint_order(py::handle asset, py::handle reference, py::handle asset_cfg, py::handle values);
py::object joint_values_in_native_order(py::handle asset, py::handle reference, py::handle values,
                                        py::handle asset_cfg);
py::object joint_selection(py::handle asset, py::handle reference, py::handle reference_cfg);
py::object link_names(py::handle reference);

// ---------------------------------------------------------------------------
// Reads of a reference shared within one monitor step
// ---------------------------------------------------------------------------

struct ReferenceReads;

// The reference's buffers and the index that reads a field at each
// environment's aimed frame; within a monitor step, `reads` shares both and
// the fields already gathered.
struct Aimed {
  py::object data;
  py::object index;  // (ALL_INDICES, aiming_frame_idx)
  ReferenceReads* reads = nullptr;
  py::object read(Name& field) const;  // data.<field> at the aimed frames; never to be written
};
Aimed aim(py::handle reference);

void open_step_reads();
void close_step_reads();
// The timing gate as one truth value per environment (the monitor terms' form).
py::object admitted_steps(py::handle motion_reference, py::handle threshold);

// ---------------------------------------------------------------------------
// Selector
// ---------------------------------------------------------------------------

py::object make_entity_cfg_class(const Globals& ns, py::handle scene_entity_cfg);

// ---------------------------------------------------------------------------
// Registration of the readers, the correspondence, the timing gate and the measures
// ---------------------------------------------------------------------------

void define_readers(py::module_& m, const Globals& ns);
void define_correspondence(py::module_& m);
void define_measures(py::module_& m, const Globals& ns, py::handle scene_entity_cfg);
void define_step_reads(py::module_& m);

}  // namespace orvo::watchbasis
