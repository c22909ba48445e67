#pragma once
// Failures are values: an error carries one user-facing message and the
// underlying causes, innermost last.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace veldra {

struct Error {
    std::string message;
    std::vector<std::string> causes;

    // "message: cause: cause" for standard-error lines.
    std::string full() const {
        std::string out = message;
        for (const auto& c : causes) {
            out += ": ";
            out += c;
        }
        return out;
    }

    Error with_cause(std::string cause) && {
        causes.push_back(std::move(cause));
        return std::move(*this);
    }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message), {}});
}

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// Propagates an error from an expression returning Result/Status.
#define VD_TRY(expr)                                                  \
    do {                                                              \
        auto vd_try_result_ = (expr);                                 \
        if (!vd_try_result_) return ::veldra::fail(std::move(vd_try_result_.error())); \
    } while (0)

}  // namespace veldra
