// The App's methods as the page calls them: by name, with a JSON array of
// arguments, answering JSON.
#pragma once

#include "shell/shell.h"

namespace velkaris::app {

class App;

shell::BoundObject boundMethods(App& app);

}  // namespace velkaris::app
