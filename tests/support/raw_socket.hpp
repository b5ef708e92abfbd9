#pragma once
// Raw TCP exchanges with a local server, for tests that must send bytes no HTTP client would.
#include <string>

namespace zt_test {

// A TCP connection to address:port with a 10 s receive time-out; -1 when it cannot connect.
int connect_to(int port, const char* address = "127.0.0.1");

// Everything the peer writes until it closes the connection (or the receive time-out ends).
std::string read_all(int fd);

// Connects, sends `bytes`, half-closes when asked and returns everything the server wrote;
// "<no connection>" when it cannot connect.
std::string raw_exchange(int port, const std::string& bytes, bool half_close = false,
                         const char* address = "127.0.0.1");

}  // namespace zt_test
