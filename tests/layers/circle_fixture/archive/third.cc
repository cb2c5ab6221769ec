// Fixture for the layer check: the third module, which closes the circle.
#include "archive/third.h"

#include "archive/first.h"
