#include <string>

// Too late: the comment must come before the first include.
int answer() { return 42; }
