// main: the whole run, with the index tool's build-time directory and name.
#include "driver/run.h"

int main(int argc, char** argv) {
  return run_ar(argc, argv, INDEX_TOOL_DIR, INDEX_TOOL_NAME);
}
