// Placeholder of the tiled noisy camera: it defines nothing; loading it only
// loads the platform's math utilities.
#include "orvo/support.hpp"

ORVO_MODULE(grainymosaic, m) {
  using namespace orvo;
  import("isaaclab.utils.math");
  set_all(m, {});
}
