// Test support: stable, readable names for parameterised cases ("case_0", ...),
// so that test names never carry the bytes of a parameter.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace tarn::test {

struct IndexName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return "case_" + std::to_string(info.index);
    }
};

}  // namespace tarn::test
