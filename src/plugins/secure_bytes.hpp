#pragma once
// Bytes held in guarded memory (sodium_malloc: guard pages, no swap) and
// wiped when released. Secrets of the vault live only here.
#include "util/sodium.hpp"

#include <sodium.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace vantorel::plugins {

class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(size_t size) : size_(size) {
        util::ensure_sodium();
        data_ = static_cast<unsigned char*>(sodium_malloc(size ? size : 1));
        if (!data_) throw std::bad_alloc();
    }
    explicit SecureBytes(std::string_view text) : SecureBytes(text.size()) {
        if (!text.empty()) std::memcpy(data_, text.data(), text.size());
    }
    ~SecureBytes() { release(); }
    SecureBytes(SecureBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    SecureBytes& operator=(SecureBytes&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    // Keeps the first n bytes (n <= size), wiping the rest.
    void shrink(size_t n) {
        if (n < size_) sodium_memzero(data_ + n, size_ - n);
        size_ = n;
    }

private:
    void release() {
        if (data_) sodium_free(data_);  // wipes before freeing
        data_ = nullptr;
        size_ = 0;
    }
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vantorel::plugins
