// Logic level of a pin or a board wire: the pin models' type (periph/level.h).
#pragma once

#include "periph/level.h"
