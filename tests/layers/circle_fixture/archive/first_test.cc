// Fixture for the layer check: a unit test of a module in the circle.
#include "archive/first.h"

#include "archive/outside.h"
