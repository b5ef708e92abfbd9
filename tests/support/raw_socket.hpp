#pragma once
// Raw TCP exchanges with a local server, for tests that must send bytes no HTTP client would.
// Sockets are plain ints on both systems (Windows socket handles fit in one).
#include <string>

namespace zt_test {

// A TCP connection to address:port with a 10 s receive time-out; -1 when it cannot connect.
// An address with a ":" is an IPv6 literal ("::1").
int connect_to(int port, const char* address = "127.0.0.1");

// What one receive call gives (at most 64 KiB): "" when the peer has closed or on failure.
std::string receive_some(int fd);

// Closes with a reset (SO_LINGER 0) instead of an orderly end: the peer's next read or write
// fails with "connection reset".
void close_with_reset(int fd);

// Everything the peer writes until it closes the connection (or the receive time-out ends).
std::string read_all(int fd);

// Sends every byte (never raising SIGPIPE); false when the peer has gone.
bool send_all(int fd, const std::string& bytes);

// Stops sending (the peer reads end of file) and keeps reading open.
void shutdown_send(int fd);

void close_socket(int fd);

// Connects, sends `bytes`, half-closes when asked and returns everything the server wrote;
// "<no connection>" when it cannot connect.
std::string raw_exchange(int port, const std::string& bytes, bool half_close = false,
                         const char* address = "127.0.0.1");

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int unused_local_port();

// A socket listening on 127.0.0.1 at an ephemeral port (its port in *port) that never accepts:
// connections complete in the backlog and then wait. -1 when it cannot.
int listen_without_accepting(int* port);

// Accepts one connection on a listening socket; -1 on failure.
int accept_one(int listener);

}  // namespace zt_test
