// The server's error number and what it says, read from the driver's error
// texts.

#include <gtest/gtest.h>

#include <string>

#include "db/database.hpp"

namespace {

// A number counts only when the text starts with "Error", the digits and the bracketed state after
// them. The same words inside a table's name give 0, and so do a text that stops after the digits
// and 99999999999, which does not fit in 32 bits.
TEST(DbErrors, TheServersErrorNumberAndWhatItSays) {
    // A code of 0 stands for no server number.
    struct Case {
        std::string error;
        unsigned code;
        db::StatementFault fault;
    };
    const Case cases[] = {
        {"Error 1146 (42S02): Table 'portal.dhs_det_gone' doesn't exist", 1146, db::StatementFault::NoSuchTable},
        {"Error 1356 (HY000): View 'portal.v' references invalid table(s)", 1356, db::StatementFault::Other},
        {"Error 1927 (70100): Connection was killed", 1927, db::StatementFault::Other},
        // The client's own errors, and the pool's, carry no server number.
        {"Lost connection to server during query", 0, db::StatementFault::Other},
        {db::kErrTimedOut, 0, db::StatementFault::Other},
        {db::kErrNoRows, 0, db::StatementFault::Other},
        {"", 0, db::StatementFault::Other},
        {"Error 1146", 0, db::StatementFault::Other},
        {"Error x1146 (42S02): Table 't' doesn't exist", 0, db::StatementFault::Other},
        {"Error 99999999999 (42S02): out of range", 0, db::StatementFault::Other},
        {"Table 'Error 1146 (42S02)' ...", 0, db::StatementFault::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(db::ServerErrorCode(c.error), c.code);
        // The fault is narrower than the number: 1356 also speaks of invalid tables and has its
        // code read, yet it stays Other.
        EXPECT_EQ(db::StatementFaultOf(c.error), c.fault);
    }
}

}  // namespace
