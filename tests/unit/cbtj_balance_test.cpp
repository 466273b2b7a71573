// The balance notation of the Commerzbank Tajikistan replies.

#include <gtest/gtest.h>

#include "agents/cbtj.hpp"

namespace {

TEST(CbtjBalanceNotation, ShortestMantissaWithTwoDigitExponent) {
    // The exponent keeps its sign and at least two digits, so 0 gives 0E+00 while 1e300 widens to
    // three. 0.1 + 0.2 needs 17 digits to read back as the same double.
    const std::vector<std::pair<double, std::string>> cases = {
        {1234.5, "1.2345E+03"}, {100, "1E+02"},   {0, "0E+00"},          {-15.75, "-1.575E+01"},
        {0.05, "5E-02"},        {250, "2.5E+02"}, {0.1 + 0.2, "3.0000000000000004E-01"},
        {1e300, "1E+300"},      {7, "7E+00"},     {-0.001, "-1E-03"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(osmp::CBTJBalanceNotation(value), text) << value;
}

}  // namespace
