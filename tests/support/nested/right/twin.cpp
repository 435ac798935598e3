// One of two test modules that share the name "twin" in two subpackages.
#include "orvo/support.hpp"

ORVO_MODULE(twin, m) {
  orvo::def<"side()">(m, [] { return "right"; });
  orvo::def<"dotted()">(m, [] { return orvo::module_name(); });
}
