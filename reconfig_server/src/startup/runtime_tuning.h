#pragma once

namespace veldra {

// Process-wide settings of the libraries underneath, made once before anything else runs.
void tune_runtime();

}  // namespace veldra
