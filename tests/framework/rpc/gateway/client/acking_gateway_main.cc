// A gateway in a process of its own, for tests that must have no gRPC server in the test
// process: the acking gateway of tests/support; prints its port on standard output and serves
// until its standard input closes.

#include <unistd.h>

#include <cstdio>

#include "support/acking_gateway.h"

int main() {
  auto gateway = tarnwell::AckingGateway::Start();
  if (!gateway) return 1;
  std::printf("%d\n", gateway->Port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
