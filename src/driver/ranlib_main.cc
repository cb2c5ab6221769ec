// main of the index tool, with its build-time name.
#include "driver/ranlib_run.h"

int main(int argc, char** argv) { return run_ranlib(argc, argv, INDEX_TOOL_NAME); }
