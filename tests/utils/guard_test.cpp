/*
 * Checks how exceptions turn into return values: guardCode gives a ResultCode, guardCreate gives a
 * pointer or null, and writeCode stores a code through a pointer that may be null. The first test
 * runs a table of throwers through guardCode with and without the InvalidArgument flag.
 */
#include "utils/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace zlk::utils {
namespace {

TEST(Guard, ExceptionsBecomeResultCodes) {
    struct Case {
        std::string name;
        std::function<void()> thrower;
        ResultCode asFailure;
        ResultCode asInvalidArgument;
    };
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, ResultCode::outOfMemory, ResultCode::outOfMemory},
        {"invalid_argument", [] { throw std::invalid_argument("x"); }, ResultCode::failed, ResultCode::invalidArgument},
        {"runtime_error", [] { throw std::runtime_error("x"); }, ResultCode::failed, ResultCode::failed},
        {"not an exception", [] { throw 42; }, ResultCode::failed, ResultCode::failed},
    };
    for (const Case& c : cases) {
        const auto body = [&] {
            c.thrower();
            return ResultCode::ok;
        };
        EXPECT_EQ(guardCode(body), c.asFailure) << c.name;
        // The flag changes only the std::invalid_argument row, from failed to invalidArgument;
        // bad_alloc stays outOfMemory and a thrown int stays failed.
        EXPECT_EQ(guardCode(body, InvalidArgument::isInvalidArgument), c.asInvalidArgument) << c.name;
    }
    // A code returned without a throw must pass through unchanged, even when it is not ok.
    EXPECT_EQ(guardCode([] { return ResultCode::nothingToProcess; }), ResultCode::nothingToProcess);
}

TEST(Guard, CreatorsReturnNullOnAnyException) {
    int value = 0;
    EXPECT_EQ(guardCreate([&] { return &value; }), &value);
    EXPECT_EQ(guardCreate([]() -> int* { throw std::bad_alloc(); }), nullptr);
    EXPECT_EQ(guardCreate([]() -> int* { throw 1; }), nullptr);
}

TEST(Guard, OptionalCodeIsWrittenOnlyWhenGiven) {
    ResultCode code = ResultCode::ok;
    writeCode(&code, ResultCode::failed);
    EXPECT_EQ(code, ResultCode::failed);
    writeCode(nullptr, ResultCode::failed);  // must not crash
}

}  // namespace
}  // namespace zlk::utils
