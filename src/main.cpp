/*
 * Passes the arguments to app::Main and exits with its result.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { return app::Main(argc, argv); }
