// Turns exceptions into results at the public boundary: no exception crosses a public interface.
// Every public operation body runs inside one of these.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "zlk/types.h"

namespace zlk::utils {

// Whether std::invalid_argument reports invalidArgument (for operations that say so) or failed.
enum class InvalidArgument { isFailure, isInvalidArgument };

// The result code for the exception being handled. Call only inside a catch block.
inline ResultCode currentExceptionCode(InvalidArgument invalid = InvalidArgument::isFailure) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ResultCode::outOfMemory;
    } catch (const std::invalid_argument&) {
        return invalid == InvalidArgument::isInvalidArgument ? ResultCode::invalidArgument : ResultCode::failed;
    } catch (...) {
        return ResultCode::failed;
    }
}

// Runs a state-changing operation that returns a ResultCode; an exception becomes its code.
template <class Body>
ResultCode guardCode(Body&& body, InvalidArgument invalid = InvalidArgument::isFailure) noexcept {
    try {
        return body();
    } catch (...) {
        return currentExceptionCode(invalid);
    }
}

// Runs a creating operation; any exception yields null.
template <class Body>
auto guardCreate(Body&& body) noexcept -> decltype(body()) {
    static_assert(std::is_pointer_v<decltype(body())>, "creators return a pointer");
    try {
        return body();
    } catch (...) {
        return nullptr;
    }
}

// Runs an operation without a result; exceptions are dropped.
template <class Body>
void guardVoid(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// Writes a code through an optional out-parameter.
inline void writeCode(ResultCode* out, ResultCode code) noexcept {
    if (out != nullptr) *out = code;
}

}  // namespace zlk::utils
