#include "marginfit.h"
