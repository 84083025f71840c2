/*
 * Defines the two errors that report an unfinished connection wait.
 */
#include "device/errors.h"

namespace tarnwell::device {

const Error ErrConnectionTimeout("connection timeout");
const Error ErrConnectionCanceled("connection canceled");

}  // namespace tarnwell::device
