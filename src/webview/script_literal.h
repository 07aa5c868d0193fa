#pragma once

// The literal encoder lives in foundation so that the server side writes page
// scripts exactly as the web views do.
#include "foundation/script_literal.h"
