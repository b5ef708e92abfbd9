// The loopback server's socket calls on POSIX systems.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/loopback_server.hpp"
#include "platform/loopback_server_os.hpp"

namespace ztr_vellum::platform {

// Puts the POSIX socket calls behind system-neutral names and sorts errno values into the classes
// a caller acts on: timed out, interrupted, would block, client gone, stop accepting. Most
// failures come back as return values with the reason left in errno, so last_socket_error has to
// be read before another call in the same thread overwrites it. Nothing is remembered here between
// calls; timeouts, blocking mode and the other options live on the sockets themselves.
bool is_client_disconnect_error_number(int os_error) noexcept {
  return os_error == EPIPE || os_error == ECONNRESET || os_error == ECONNABORTED;
}

namespace detail::net {

void ensure_sockets() {}

int last_socket_error() { return errno; }

std::string socket_error_text(int error) {
  return "[Errno " + std::to_string(error) + "] " + std::generic_category().message(error);
}

// An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN, not ETIMEDOUT. would_block accepts the
// same values, so the caller has to know whether the socket is blocking to tell the two cases
// apart.
bool is_timeout_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

bool is_interrupted(int error) { return error == EINTR; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void close_socket(socket_t s) { ::close(s); }
void shutdown_send(socket_t s) { ::shutdown(s, SHUT_WR); }
void shutdown_both(socket_t s) { ::shutdown(s, SHUT_RDWR); }

long long receive_bytes(socket_t s, char* data, std::size_t size) {
  return static_cast<long long>(::recv(s, data, size, 0));
}

long long send_bytes(socket_t s, const char* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
  // Without the flag, sending to a peer that has closed raises SIGPIPE, which ends the process by
  // default; with it the call fails with EPIPE.
  return static_cast<long long>(::send(s, data, size, MSG_NOSIGNAL));
#else
  return static_cast<long long>(::send(s, data, size, 0));  // SO_NOSIGPIPE is set instead
#endif
}

void set_socket_timeout(socket_t s, bool receive, long long ms) {
  timeval tv{};
  // An all-zero timeval means no limit, so zero and negative values simply skip this step. 1500 ms
  // becomes 1 s and 500000 us.
  if (ms > 0) {
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  ::setsockopt(s, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
}

void set_nonblocking(socket_t s, bool on) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  if (flags >= 0) ::fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int poll_sockets(poll_entry* entries, std::size_t count, int timeout_ms) {
  const int n = ::poll(entries, static_cast<nfds_t>(count), timeout_ms);
  // An interrupted wait looks like a time-out to the caller, which can loop again; -1 is left for
  // real failures.
  if (n < 0 && errno == EINTR) return 0;
  return n;
}

void no_sigpipe(socket_t s) {
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)s;
#endif
}

void no_inherit(socket_t s) { ::fcntl(s, F_SETFD, FD_CLOEXEC); }

int allow_address_reuse(socket_t s) {
  int one = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : errno;
}

AcceptFailure classify_accept_failure(int error) {
  // These errors concern the listening socket itself, closed or not listening, so another accept
  // would fail the same way.
  if (error == EBADF || error == EINVAL || error == ENOTSOCK) return AcceptFailure::stop;
  // Out of descriptors or memory: the connection stays queued, and an immediate retry would spin
  // until something is freed.
  if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
    return AcceptFailure::back_off;
  }
  return AcceptFailure::retry;
}

bool connect_within(socket_t s, const sockaddr* address, std::size_t length, long long wait_ms) {
  bool connected = false;
  // The old flags are put back at the end, so the socket keeps the blocking mode it came with.
  const int flags = ::fcntl(s, F_GETFL, 0);
  ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  if (::connect(s, address, static_cast<socklen_t>(length)) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{};
    p.fd = s;
    p.events = POLLOUT;
    int r;
    do {
      r = ::poll(&p, 1, wait_ms == 0 ? -1 : static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means the attempt has ended. A refused connection also makes poll return 1,
      // and SO_ERROR then holds ECONNREFUSED.
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) connected = true;
    }
  }
  ::fcntl(s, F_SETFL, flags);
  return connected;
}

void name_this_thread(const std::string& name) {
  if (name.empty()) return;
#if defined(__linux__)
  // Linux keeps at most 15 bytes; cut on a character boundary.
  std::string cut = name;
  if (cut.size() > 15) {
    // Byte n is the first one dropped, so it must not be a continuation byte. With 14 ASCII
    // letters and a two-byte character, byte 15 is a continuation, n falls to 14 and the whole
    // character goes.
    std::size_t n = 15;
    while (n > 0 && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80) --n;
    cut.resize(n);
  }
  ::pthread_setname_np(::pthread_self(), cut.c_str());
#elif defined(__APPLE__)
  ::pthread_setname_np(name.c_str());
#endif
}

}  // namespace detail::net

}  // namespace ztr_vellum::platform
#endif
