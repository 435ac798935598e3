// The torch objects the modules call, one handle each, looked up on first use
// and kept for the process (torch never rebinds them): `call(torch_zeros, n)`,
// `py::arg("dtype") = torch_int64`. Each is named after its Python path, dots
// as underscores (`torch.linalg.cross` is torch_linalg_cross). A dtype has one
// spelling, its sized name: torch_int64 for `torch.long`, torch_float32 for
// `torch.float`. `torch.Tensor` is tensor_type() (orvo/support.hpp).
#pragma once

#include "orvo/python.hpp"

namespace orvo {

// Tensors made from sizes, values or other tensors
inline Cached torch_arange("torch", "arange");
inline Cached torch_as_tensor("torch", "as_tensor");
inline Cached torch_empty("torch", "empty");
inline Cached torch_from_numpy("torch", "from_numpy");
inline Cached torch_full("torch", "full");
inline Cached torch_full_like("torch", "full_like");
inline Cached torch_linspace("torch", "linspace");
inline Cached torch_meshgrid("torch", "meshgrid");
inline Cached torch_ones("torch", "ones");
inline Cached torch_tensor("torch", "tensor");
inline Cached torch_zeros("torch", "zeros");
inline Cached torch_zeros_like("torch", "zeros_like");

// Random draws
inline Cached torch_multinomial("torch", "multinomial");
inline Cached torch_normal("torch", "normal");
inline Cached torch_rand("torch", "rand");
inline Cached torch_randint("torch", "randint");
inline Cached torch_randint_like("torch", "randint_like");
inline Cached torch_randn("torch", "randn");
inline Cached torch_distributions_Multinomial("torch.distributions", "Multinomial");

// Element-wise, reductions and joins
inline Cached torch_acos("torch", "acos");
inline Cached torch_bincount("torch", "bincount");
inline Cached torch_bmm("torch", "bmm");
inline Cached torch_cat("torch", "cat");
inline Cached torch_equal("torch", "equal");
inline Cached torch_gt("torch", "gt");
inline Cached torch_lt("torch", "lt");
inline Cached torch_maximum("torch", "maximum");
inline Cached torch_mean("torch", "mean");
inline Cached torch_minimum("torch", "minimum");
inline Cached torch_norm("torch", "norm");
inline Cached torch_stack("torch", "stack");
inline Cached torch_sub("torch", "sub");
inline Cached torch_sum("torch", "sum");
inline Cached torch_topk("torch", "topk");
inline Cached torch_where("torch", "where");
inline Cached torch_linalg_cross("torch.linalg", "cross");
inline Cached torch_linalg_vector_norm("torch.linalg", "vector_norm");
inline Cached torch_nn_functional_conv2d("torch.nn.functional", "conv2d");
inline Cached torch_nn_functional_interpolate("torch.nn.functional", "interpolate");
inline Cached torch_nn_functional_max_pool2d("torch.nn.functional", "max_pool2d");

// Types, devices, layouts and modes
inline Cached torch_bool("torch", "bool");
inline Cached torch_bfloat16("torch", "bfloat16");
inline Cached torch_complex32("torch", "complex32");
inline Cached torch_complex64("torch", "complex64");
inline Cached torch_complex128("torch", "complex128");
inline Cached torch_float16("torch", "float16");
inline Cached torch_float32("torch", "float32");
inline Cached torch_float64("torch", "float64");
inline Cached torch_int8("torch", "int8");
inline Cached torch_int16("torch", "int16");
inline Cached torch_int32("torch", "int32");
inline Cached torch_int64("torch", "int64");
inline Cached torch_uint8("torch", "uint8");
inline Cached torch_device("torch", "device");
inline Cached torch_finfo("torch", "finfo");
inline Cached torch_get_default_device("torch", "get_default_device");
inline Cached torch_get_default_dtype("torch", "get_default_dtype");
inline Cached torch_strided("torch", "strided");
inline Cached torch_no_grad("torch", "no_grad");

}  // namespace orvo
