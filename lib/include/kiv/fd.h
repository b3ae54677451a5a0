// Move-only owner of a file descriptor, and a scope-exit action.
#pragma once
#include <unistd.h>

#include <utility>

namespace kiv {

// Owns one descriptor: -1 means none, and any value of 0 or more is closed on reset, on
// move-assignment over it and on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor to the caller, who must then close it; this object is left holding -1.
  int release() { return std::exchange(fd_, -1); }
  // The descriptor already held is closed first, so fd must not be that same number.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Calls f once, when the object leaves scope, unless cancel() came first; copying is deleted so
// the action cannot run twice.
template <typename F>
class Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (armed_) {
      f_();
    }
  }
  void cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace kiv
