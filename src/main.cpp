/*
 * Passes the arguments to appMain() and returns its result as the exit status.
 */
#include "shell/app_main.h"

int main(int argc, char** argv) { return veltrix::appMain(argc, argv); }
