#pragma once
// Secret handling: wiping memory that held key material, and the system's
// cryptographically secure random source.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace base {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe(void* p, std::size_t n);
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); }
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }

// Fills the buffer from the operating system's secure random source.
void randomBytes(void* p, std::size_t n);
Bytes randomBytes(std::size_t n);

// An allocator that wipes memory before it is given back, so that a growing or
// dying container of secrets leaves nothing behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes a buffer when the scope ends, on every return path.
class WipeOnExit {
 public:
  WipeOnExit(void* p, std::size_t n) : p_(p), n_(n) {}
  explicit WipeOnExit(Bytes& b) : p_(b.data()), n_(b.size()) {}
  ~WipeOnExit() { wipe(p_, n_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* p_;
  std::size_t n_;
};

}  // namespace base
