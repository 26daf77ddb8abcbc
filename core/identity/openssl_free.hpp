#pragma once
// The unique_ptr deleter of an OpenSSL object: its own free function.

namespace vantorile::core {

template <auto Fn>
struct OpensslFree {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};

}  // namespace vantorile::core
