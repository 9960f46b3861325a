#pragma once

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>

namespace tolvet {

// A string holding a secret (API key, token, code). Its bytes are wiped when it is dropped or
// replaced. It never converts to text implicitly; `expose()` names every place that reads it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view v) : value_(v) {}
  Secret(const Secret& o) : value_(o.value_) {}
  Secret(Secret&& o) noexcept : value_(std::move(o.value_)) { o.wipe(); }
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      wipe();
      value_ = o.value_;
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      value_ = std::move(o.value_);
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  std::size_t size() const noexcept { return value_.size(); }

  // Constant-time comparison (length is not hidden).
  bool equals(std::string_view other) const noexcept {
    if (other.size() != value_.size()) return false;
    return CRYPTO_memcmp(value_.data(), other.data(), value_.size()) == 0;
  }
  bool operator==(const Secret& o) const noexcept { return equals(o.value_); }

  void wipe() noexcept {
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
    // The spare capacity may hold an earlier, longer value.
    if (value_.capacity() > value_.size()) {
      value_.resize(value_.capacity());
      OPENSSL_cleanse(value_.data(), value_.size());
    }
    value_.clear();
  }

 private:
  std::string value_;
};

}  // namespace tolvet
