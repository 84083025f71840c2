#pragma once
// One descriptor per device link.
//
// libmosquitto (2.0) opens a socket pair in every client it creates (mosquitto_new,
// mosquitto_reinitialise) to wake its own mosquitto_loop, and writes a byte into it for every
// packet it queues. The device links drive the library from the agent's own event loop, so the
// pair is never read: it would cost two descriptors per device (a device's socket being the
// third), a write system call per packet and a buffer that fills up and stays full. The library
// takes a failed socketpair() for a mere warning (to its log callback, which is not set while the
// client is created) and leaves the pair unused from then on (checked on 2.0.11; the link
// descriptor test fails on a version that behaves otherwise).
//
// So this program defines socketpair() itself: it fails with EMFILE on a thread inside a
// NoWakeupPair scope and otherwise is the C library's (or a sanitizer's) socketpair(). The
// dynamic linker binds libmosquitto's reference to the definition in the executable, which every
// executable linking the device library exports (--export-dynamic-symbol, src/device/CMakeLists).

namespace tarnwell::device {

// The definition of the C function `name` that this program's own definition replaces: a
// sanitizer's interceptor (which does its bookkeeping and calls the C library's), or the C
// library's. Null if there is none.
void* NextDefinition(const char* name);

// While it lives, socketpair() on this thread fails (EMFILE). Scopes may nest.
class NoWakeupPair {
 public:
  NoWakeupPair();
  ~NoWakeupPair();
  NoWakeupPair(const NoWakeupPair&) = delete;
  NoWakeupPair& operator=(const NoWakeupPair&) = delete;
};

}  // namespace tarnwell::device
