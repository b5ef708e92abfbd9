#pragma once
// Error kinds shared by every module. Each kind is a std::runtime_error whose what() is the
// message shown to the user; an error that replaces another keeps the replaced one as its cause
// (only its own text is ever shown).
#include <exception>
#include <stdexcept>
#include <string>

namespace ztr_vellum::platform {

// A general run-time error; the base of every error family of the system.
class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A file or directory could not be read, written, created or removed.
class FileSystemError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Nothing exists at a path that had to exist.
class FileNotFoundError : public FileSystemError {
 public:
  using FileSystemError::FileSystemError;
};

// A value has the right kind but cannot be used (bad JSON, bad number, root not an object, ...).
class InvalidValueError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A value of the wrong kind reached an operation (only checked where the value comes from
// outside: JSON, files, services, the command line).
class TypeError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Bytes could not be decoded in an encoding. The message always contains the word "decode".
class DecodeError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

}  // namespace ztr_vellum::platform
