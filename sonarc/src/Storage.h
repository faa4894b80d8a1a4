#pragma once

// The record lives with the content store that uses it; the frame and the
// rooms above keep reaching it by this name.
#include "common/Storage.h"
