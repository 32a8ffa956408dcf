#pragma once
// The one way zarnexd's parts report failure: a Result<T> holds either a value or an Error, and Status
// (Result<void>) holds nothing or an Error. The Error's code is a protocol result code, so a handler can
// answer it as it stands; its message is the operator's text.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "protocol/Protocol.h"

namespace zarnexd {

struct Error {
    std::int32_t code = protocol::kInternalError;
    std::string message;
};

inline Error fail(std::int32_t code, std::string message)
{
    return Error{code, std::move(message)};
}

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : error_(std::move(e)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

} // namespace zarnexd
