#pragma once

// Socket helpers shared by the loopback servers of the tests.

namespace tavo::test {

// A TCP socket bound to 127.0.0.1 on a port the kernel picks (not listening yet).
int bind_loopback();
// The local port of a bound IPv4 socket.
int bound_port(int fd);

}  // namespace tavo::test
