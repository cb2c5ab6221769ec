// Fixture for the layer check: the header of the module outside the circle.
#pragma once
