#pragma once
// Where the tests find the built program, the source tree and the private
// MariaDB server started for them.

#include <string>

namespace testenv {

std::string SourceDir();    // the source tree (fixtures live under tests/fixtures)
std::string PortalBinary(); // the built customer_portal
// Environment value or the fallback.
std::string Env(const char* name, const std::string& fallback = "");

}  // namespace testenv
