#include "device/errors.h"


namespace tarnwell::device {

const Error ErrConnectionTimeout("connection timeout");

}  // namespace tarnwell::device
