/*
 * Passes the command line to runUpdateHelper() and exits with its result.
 */
#include "release/update_helper.h"

int main(int argc, char** argv) { return veltrix::release::runUpdateHelper(argc, argv); }
