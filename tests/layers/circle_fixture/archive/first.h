// Fixture for the layer check: the first of three modules in a circle.
#pragma once
