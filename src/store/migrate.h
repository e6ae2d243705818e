#pragma once

#include "base/error.h"

namespace velkaris::store {
namespace sql {
class Conn;
}
// Creates the schema and runs the one-time named migrations, all in one
// transaction: on any error nothing is changed and nothing is marked done.
base::Status Migrate(sql::Conn& conn);
}  // namespace velkaris::store
