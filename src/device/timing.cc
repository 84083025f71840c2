/*
 * Doubles the pause only until it reaches the cap: from 1 s with a 10 s cap, the loop stops at 16
 * s and 10 s is returned.
 */
#include "device/timing.h"

#include <algorithm>

namespace tarnwell::device {

std::chrono::milliseconds ReconnectPause(int failures, std::chrono::milliseconds first,
                                         std::chrono::milliseconds max) {
  if (failures < 1 || first <= std::chrono::milliseconds::zero()) return std::min(first, max);
  std::chrono::milliseconds pause = first;
  for (int i = 1; i < failures && pause < max; ++i) pause *= 2;
  return std::min(pause, max);
}

}  // namespace tarnwell::device
