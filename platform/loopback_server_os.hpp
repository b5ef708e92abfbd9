#pragma once
// The socket calls of the loopback server whose form differs between the systems, under one set
// of names for the shared server code (loopback_server.cpp). Each system's side is in a file of
// its own: loopback_server_posix.cpp, loopback_server_win.cpp.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <string>

namespace ztr_vellum::platform::detail::net {

#ifdef _WIN32
using socket_t = SOCKET;
using sock_len = int;
inline const socket_t kInvalidSocket = INVALID_SOCKET;
using poll_entry = WSAPOLLFD;
inline constexpr short kPollRead = POLLRDNORM;
#else
using socket_t = int;
using sock_len = socklen_t;
inline constexpr socket_t kInvalidSocket = -1;
using poll_entry = pollfd;
inline constexpr short kPollRead = POLLIN;
#endif

// Starts the system's socket library once (Windows); throws LoopbackBindError when it cannot.
void ensure_sockets();

// The error number of the last failed socket call in this thread.
int last_socket_error();
// "[Errno 98] Address already in use" / "[WinError 10048] ...".
std::string socket_error_text(int error);
bool is_timeout_error(int error);
bool is_interrupted(int error);
// A non-blocking call that found nothing to do.
bool would_block(int error);

void close_socket(socket_t s);
void shutdown_send(socket_t s);
void shutdown_both(socket_t s);

// One recv or send call: the bytes moved, or -1 (see last_socket_error). Sending never raises
// SIGPIPE.
long long receive_bytes(socket_t s, char* data, std::size_t size);
long long send_bytes(socket_t s, const char* data, std::size_t size);

// Receive (or send) time-out of a socket; ms <= 0 means none.
void set_socket_timeout(socket_t s, bool receive, long long ms);

// Non-blocking (true) or blocking (false) calls on a socket.
void set_nonblocking(socket_t s, bool on);

// Waits at most `timeout_ms` (-1: no limit) until one of the sockets is ready (fd, events set;
// revents filled in). The number of ready ones; 0 on time-out or interruption, -1 on failure.
int poll_sockets(poll_entry* entries, std::size_t count, int timeout_ms);

// A socket that never raises SIGPIPE (where the system needs a socket option for it).
void no_sigpipe(socket_t s);

// Keeps a socket out of programs started later (a browser must not hold it open).
void no_inherit(socket_t s);

// Marks a listening socket address-reusable before it binds; exclusive use on Windows, where
// address reuse would let another socket take the port over. 0, or the error number.
int allow_address_reuse(socket_t s);

// What the accept loop does after accept() failed with this error.
enum class AcceptFailure { retry, back_off, stop };
AcceptFailure classify_accept_failure(int error);

// Connects within `wait_ms` milliseconds (0: the system's own limit). True when connected.
bool connect_within(socket_t s, const sockaddr* address, std::size_t length, long long wait_ms);

// Names the calling thread (cut to 15 bytes on Linux); "" leaves it unnamed.
void name_this_thread(const std::string& name);

}  // namespace ztr_vellum::platform::detail::net
