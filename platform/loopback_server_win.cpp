// The loopback server's socket calls on Windows (Winsock).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/loopback_server.hpp"
#include "platform/loopback_server_os.hpp"

namespace ztr_vellum::platform {

// Gives the shared server code the same set of calls over Winsock, whose error numbers come from
// WSAGetLastError and not from errno. ensure_sockets has to succeed before the other socket calls
// can work; its started flag, guarded by a mutex, is the only state kept between calls. Failures
// of single calls are returned as values, while a failed library start throws. A handle that is no
// longer a socket counts as a client disconnect here, along with aborted and reset connections.
bool is_client_disconnect_error_number(int os_error) noexcept {
  return os_error == WSAECONNABORTED || os_error == WSAECONNRESET || os_error == WSAENOTSOCK ||
         os_error == 10053 || os_error == 10054 || os_error == 10038;
}

namespace detail::net {

void ensure_sockets() {
  // Not std::call_once: with MinGW's thread library a call_once that throws hangs the next call.
  static std::mutex mutex;
  static bool started = false;
  std::lock_guard<std::mutex> lock(mutex);
  // Callers arriving during the first start wait on the mutex, so none returns before the library
  // is ready.
  if (started) return;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    throw LoopbackBindError("the socket library could not be initialised");
  }
  // Set only after success: a failed start throws with the flag still false, and the next call
  // tries again.
  started = true;
}

int last_socket_error() { return WSAGetLastError(); }

std::string socket_error_text(int error) {
  // The system's text asked for in UTF-16: the standard library gives it in the ANSI code page
  // (and keeps its line break), which would put non-UTF-8 bytes into the messages.
  return "[WinError " + std::to_string(error) + "] " +
         platform::os_error_text(std::error_code(error, std::system_category()));
}

// An expired SO_RCVTIMEO gives WSAETIMEDOUT; WSAEWOULDBLOCK comes from a non-blocking socket with
// nothing to do.
bool is_timeout_error(int error) { return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK; }

bool is_interrupted(int error) { return error == WSAEINTR; }

bool would_block(int error) { return error == WSAEWOULDBLOCK; }

void close_socket(socket_t s) { ::closesocket(s); }
void shutdown_send(socket_t s) { ::shutdown(s, SD_SEND); }
void shutdown_both(socket_t s) { ::shutdown(s, SD_BOTH); }

long long receive_bytes(socket_t s, char* data, std::size_t size) {
  // Winsock takes the length as an int, so a larger size is capped to keep it from turning
  // negative. The result may therefore cover only part of the buffer, and SOCKET_ERROR is the -1
  // callers expect.
  return ::recv(s, data, static_cast<int>(std::min<std::size_t>(size, 0x7fffffff)), 0);
}

long long send_bytes(socket_t s, const char* data, std::size_t size) {
  return ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 0x7fffffff)), 0);
}

void set_socket_timeout(socket_t s, bool receive, long long ms) {
  // Winsock wants the time-out as a DWORD of milliseconds, not a timeval: 1500 stays 1500, and 0
  // means no limit.
  DWORD value = ms <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(ms, 0x7fffffff));
  ::setsockopt(s, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO,
               reinterpret_cast<const char*>(&value), sizeof value);
}

void set_nonblocking(socket_t s, bool on) {
  u_long value = on ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &value);
}

int poll_sockets(poll_entry* entries, std::size_t count, int timeout_ms) {
  const int n = ::WSAPoll(entries, static_cast<ULONG>(count), timeout_ms);
  // WSAGetLastError is read straight after the failed call, before anything can replace it. An
  // interruption is reported as 0, like a time-out.
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  return n;
}

void no_sigpipe(socket_t) {}  // Windows has no SIGPIPE

void no_inherit(socket_t s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

int allow_address_reuse(socket_t s) {
  // SO_REUSEADDR on Windows lets another socket take the port over; exclusive use instead.
  int one = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0
             ? 0
             : WSAGetLastError();
}

AcceptFailure classify_accept_failure(int error) {
  // The listening handle is closed or not listening, so the accept loop cannot go on; other errors
  // lead to another try.
  if (error == WSAENOTSOCK || error == WSAEINVAL) return AcceptFailure::stop;
  return AcceptFailure::retry;
}

bool connect_within(socket_t s, const sockaddr* address, std::size_t length, long long wait_ms) {
  bool connected = false;
  // FIONBIO can set the mode but not read it, so there is no earlier state to restore. The socket
  // leaves this function in blocking mode, whatever it was before, and a caller that wants
  // non-blocking calls must set that again.
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, address, static_cast<int>(length)) == 0) {
    connected = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLWRNORM;
    // A failed attempt also makes the socket ready, so a count of 1 is not enough: POLLERR or
    // POLLHUP in revents marks the failure. On a time-out the count is 0 and connected stays
    // false.
    if (::WSAPoll(&p, 1, wait_ms == 0 ? -1 : static_cast<int>(wait_ms)) == 1 &&
        !(p.revents & (POLLERR | POLLHUP))) {
      connected = true;
    }
  }
  nonblocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  return connected;
}

void name_this_thread(const std::string& name) {
  if (name.empty()) return;
  // The first call only measures. Because the length is passed explicitly, n leaves out the
  // terminator: a name of two ASCII letters and one two-byte character is 4 bytes and gives n = 3.
  // The wstring adds the terminator that c_str needs below.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // The function is looked up at run time because older Windows versions lack it, and a direct
  // import would keep the program from starting there. When it is missing the thread stays
  // unnamed.
  if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    auto fn = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (fn) fn(::GetCurrentThread(), wide.c_str());
  }
}

}  // namespace detail::net

}  // namespace ztr_vellum::platform
#endif
