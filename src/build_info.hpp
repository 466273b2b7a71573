#pragma once

// Fixed when the program is built (see CMakeLists.txt).
extern const char* const BuildVersion;
extern const char* const BuildHash;
extern const char* const BuildDate;
