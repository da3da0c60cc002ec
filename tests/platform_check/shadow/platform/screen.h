// The platform's declarations in place of ours: see ../../reference.h.
#pragma once
#include "../../reference.h"
