/*
 * Returns paths fixed at build time through macros, and environment values, where a variable set
 * to empty counts as set.
 */
#include "fakes/test_env.hpp"

#include <cstdlib>

namespace testenv {

std::string SourceDir() { return PORTAL_SOURCE_DIR; }
std::string PortalBinary() { return PORTAL_BINARY; }

std::string Env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

}  // namespace testenv
