// Kernel tests call the vector rows by name beside the plain ones, whatever level the library itself
// is capped to (ZLK_CPU_FLAGS), as long as the processor has the instructions.
#pragma once

#include "utils/cpu_features.h"

namespace zlk::testing_support {

inline bool processorHasAvx2() { return utils::processorVectorLevel() >= utils::VectorLevel::avx2; }

}  // namespace zlk::testing_support
