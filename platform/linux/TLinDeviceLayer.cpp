// The Linux device layer.
#include "platform/linux/TLinDeviceLayer.h"

#include "foundation/ErrorCodes.h"

Error TLinDeviceLayer::Test(DEVICE /*id*/, unsigned int* result) {
  if (result != nullptr) *result = 0;
  lastError = Error(ERROR_NOT_SUPPORTED);
  return lastError;
}
