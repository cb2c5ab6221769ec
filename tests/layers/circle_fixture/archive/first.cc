// Fixture for the layer check: the first module, which includes the second.
#include "archive/first.h"

#include "archive/second.h"
