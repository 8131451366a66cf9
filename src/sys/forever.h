// Forever<T> moved to the platform layer, beside start_thread; this name stays for code written
// before the move.
#pragma once

#include "platform/forever.h"
