// Work tensors kept between calls, for hot paths that would otherwise allocate
// (and, at large sizes, fault in) the same temporaries on every call.
//
//   static Scratch work;                               // one per use site
//   Scratch::Lease lease = work.lease(numel, device, dtype);
//   py::object t = lease.tensor();                     // 1-D, contiguous, contents undefined
//
// The kept tensor grows to the largest size asked for and is replaced when
// another device (as a new tensor would be placed: an accelerator named
// without an index is its current one) or dtype is asked for; it is never shrunk. A lease asked for
// while another lease of the same scratch is alive (a re-entrant call, or
// another thread between two torch calls that let go of the interpreter) gets
// a tensor of its own, so two callers never share memory. The tensor holds
// intermediate values only: never return it, or a view of it, to a caller.
#pragma once

#include "orvo/support.hpp"

namespace orvo {

class Scratch {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept : owner_(other.owner_), tensor_(std::move(other.tensor_)) { other.owner_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->busy_ = false;
    }
    py::handle tensor() const { return tensor_; }

   private:
    friend class Scratch;
    Lease(Scratch* owner, py::object tensor) : owner_(owner), tensor_(std::move(tensor)) {}
    Scratch* owner_;
    py::object tensor_;
  };

  constexpr Scratch() = default;
  // The first `numel` elements of the kept tensor of `dtype` on `device`.
  Lease lease(Py_ssize_t numel, py::handle device, py::handle dtype);

 private:
  // Kept for the life of the process, like the other statics of the layer.
  PyObject* tensor_ = nullptr;
  Py_ssize_t size_ = 0;
  bool busy_ = false;
};

}  // namespace orvo
