// Reference counting for objects shared between threads: an atomic count,
// AddRef, Release deleting at zero, HasOneRef. Any thread may use it.
#ifndef PARLEY_PLATFORM_REF_COUNTED_H_
#define PARLEY_PLATFORM_REF_COUNTED_H_

#include <atomic>
#include <utility>

namespace parley {

// The interface a reference-counted class derives from; it leaves AddRef
// and Release abstract so RefCountedObject supplies them.
class RefCountInterface {
 public:
  virtual void AddRef() const = 0;
  virtual int Release() const = 0;  // returns the count after the release

 protected:
  virtual ~RefCountInterface() = default;
};

// Wraps T and adds the count, which starts at 0.
template <class T>
class RefCountedObject : public T {
 public:
  template <class... Args>
  explicit RefCountedObject(Args&&... args)
      : T(std::forward<Args>(args)...) {}

  void AddRef() const override {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  int Release() const override {
    int left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  bool HasOneRef() const {
    return count_.load(std::memory_order_acquire) == 1;
  }

 protected:
  ~RefCountedObject() override = default;

 private:
  mutable std::atomic<int> count_{0};
};

// Holds one reference for its lifetime.
template <class T>
class scoped_refptr {
 public:
  scoped_refptr() = default;
  scoped_refptr(T* p) : ptr_(p) {  // NOLINT: implicit like a raw pointer
    if (ptr_) ptr_->AddRef();
  }
  scoped_refptr(const scoped_refptr& o) : scoped_refptr(o.ptr_) {}
  scoped_refptr(scoped_refptr&& o) noexcept : ptr_(o.ptr_) { o.ptr_ = nullptr; }
  ~scoped_refptr() {
    if (ptr_) ptr_->Release();
  }
  scoped_refptr& operator=(scoped_refptr o) noexcept {
    std::swap(ptr_, o.ptr_);
    return *this;
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace parley

#endif  // PARLEY_PLATFORM_REF_COUNTED_H_
