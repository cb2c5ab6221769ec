// Fixture for the layer check: the second module, whose header includes the third.
#pragma once
#include "archive/third.h"
