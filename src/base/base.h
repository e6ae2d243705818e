// The base library: error values, logging, contexts, tasks and timers. JSON
// helpers live in base/json.h (heavy header, include only where needed).
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/timer.h"
