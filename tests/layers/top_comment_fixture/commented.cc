// Fixture for the top-comment check: a file that says what it is.
#include <string>

int answer() { return 42; }
