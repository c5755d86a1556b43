// Result<T>: a value or an error text, for the server's operations whose failures become
// log or exit texts. Nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kestro::server {

template <class T>
class Result {
 public:
  static Result ok(T value) {
    Result r;
    r.value_.emplace(std::move(value));
    return r;
  }
  static Result fail(std::string error) {
    Result r;
    r.error_ = std::move(error);
    return r;
  }

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  // The error text; empty on success.
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

// For operations that give back nothing on success.
struct Done {};

}  // namespace kestro::server
