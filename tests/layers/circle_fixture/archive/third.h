// Fixture for the layer check: the third module, which includes the first.
#pragma once
