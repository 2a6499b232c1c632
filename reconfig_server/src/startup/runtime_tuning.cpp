#include "startup/runtime_tuning.h"

#include <absl/synchronization/mutex.h>

namespace veldra {

void tune_runtime() {
  // The distribution's abseil is built with assertions on, so every mutex lock inside gRPC would
  // also run the debug-only lock-order cycle check (several per cent of the CPU under load).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace veldra
