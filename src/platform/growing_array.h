// The storage of a listing: an array of plain values that grows in place.
//
// A directory of a million entries is listed into memory whole before its
// files are looked at. A std::vector grows by moving its values into a new
// block twice the size, so that every value is written twice and the old
// block's pages are given back only to be asked for again, zeroed. This
// array grows with realloc instead, which for a large block remaps its pages
// (mremap on Linux) rather than copying them: the memory a listing touches is
// the memory it holds. Only for values that may be copied as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace os {

template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  GrowingArray(GrowingArray&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  ~GrowingArray() { std::free(data_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }

  void clear() { size_ = 0; }
  void pop_back() { --size_; }
  /// New values are value-initialised (zero), as a vector's are.
  void resize(size_t n) {
    if (n > size_) {
      Reserve(n);
      std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
    }
    size_ = n;
  }
  void push_back(const T& value) {
    if (size_ == capacity_) Reserve(size_ + 1);
    data_[size_++] = value;
  }
  T& emplace_back() {
    if (size_ == capacity_) Reserve(size_ + 1);
    data_[size_] = T{};
    return data_[size_++];
  }
  /// Appends [first, last); at is end() (the only place values are inserted).
  template <typename It>
  void insert(T* at, It first, It last) {
    (void)at;
    const size_t n = static_cast<size_t>(last - first);
    Reserve(size_ + n);
    if constexpr (std::is_pointer_v<It>) {
      if (n != 0) std::memcpy(static_cast<void*>(data_ + size_), first, n * sizeof(T));
    } else {
      for (size_t i = 0; i < n; ++i) data_[size_ + i] = static_cast<T>(first[static_cast<std::ptrdiff_t>(i)]);
    }
    size_ += n;
  }
  template <typename It>
  void assign(It first, It last) {
    size_ = 0;
    insert(end(), first, last);
  }
  /// Removes [first, last), keeping the order of the rest.
  T* erase(T* first, T* last) {
    const size_t tail = static_cast<size_t>(end() - last);
    if (first != last && tail != 0) std::memmove(static_cast<void*>(first), last, tail * sizeof(T));
    size_ -= static_cast<size_t>(last - first);
    return first;
  }
  void shrink_to_fit() {
    if (capacity_ == size_) return;
    if (size_ == 0) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
    if (T* smaller = static_cast<T*>(std::realloc(data_, size_ * sizeof(T)))) {
      data_ = smaller;
      capacity_ = size_;
    }
  }

 private:
  void Reserve(size_t n) {
    if (n <= capacity_) return;
    size_t grown = capacity_ < 16 ? 16 : capacity_ * 2;
    if (grown < n) grown = n;
    if (grown > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    T* bigger = static_cast<T*>(std::realloc(data_, grown * sizeof(T)));
    if (bigger == nullptr) throw std::bad_alloc();
    data_ = bigger;
    capacity_ = grown;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace os
