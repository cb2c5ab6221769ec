// Fixture for the layer check: a module that reaches the circle but is not in it.
#include "archive/outside.h"

#include "archive/first.h"
