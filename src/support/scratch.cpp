#include "orvo/scratch.hpp"

#include "orvo/torch.hpp"

namespace orvo {
namespace {

py::object scratch_empty(Py_ssize_t numel, py::handle device, py::handle dtype) {
  static KwNames kw_device_dtype{"device", "dtype"};
  return call_kw(torch_empty, kw_device_dtype, py::int_(numel), device, dtype);
}

}  // namespace

Scratch::Lease Scratch::lease(Py_ssize_t numel, py::handle device, py::handle dtype) {
  static Name n_narrow("narrow"), n_device("device"), n_dtype("dtype");
  if (busy_) return Lease(nullptr, scratch_empty(numel, device, dtype));
  // The device a new tensor would land on (an accelerator named without an index is its current one,
  // which may have changed since).
  py::object wanted = get(scratch_empty(0, device, dtype), n_device);
  py::handle kept(tensor_);
  if (tensor_ == nullptr || numel > size_ || !get(kept, n_dtype).is(dtype) || !equal(get(kept, n_device), wanted)) {
    py::object fresh = scratch_empty(numel, wanted, dtype);
    Py_XDECREF(tensor_);
    tensor_ = fresh.release().ptr();
    size_ = numel;
  }
  py::object view = call_method(py::handle(tensor_), n_narrow, py::int_(0), py::int_(0), py::int_(numel));
  busy_ = true;
  return Lease(this, std::move(view));
}

}  // namespace orvo
