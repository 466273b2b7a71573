// The balance text of the Sberbank v3 check reply.

#include <gtest/gtest.h>

#include "agents/sberbank_v3.hpp"

namespace {

TEST(SberbankV3, FormatBalance) {
    // Plain digits are used from 0.0001 up to below 1000000 in size, and an exponent outside that
    // range. Digits are not cut to six: -2500000.5 keeps them all as "-2.5000005e+06", without
    // padding zeros.
    const std::pair<double, const char*> cases[] = {
        {0, "0"},           {100, "100"},           {-15, "-15"},        {1500.5, "1500.5"},
        {-20.75, "-20.75"}, {1234.57, "1234.57"},   {0.1, "0.1"},        {0.0001, "0.0001"},
        {0.00001, "1e-05"}, {999999, "999999"},     {100000, "100000"},  {1000000, "1e+06"},
        {2500000, "2.5e+06"}, {-2500000.5, "-2.5000005e+06"}, {1e21, "1e+21"}, {1.5e-300, "1.5e-300"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(osmp::FormatBalance(value), text) << value;
}

}  // namespace
