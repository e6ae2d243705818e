// The sync engine seen through the narrow view the transport uses.
#pragma once

#include <memory>

#include "p2p/transport.h"

namespace velkaris::sync {
class Engine;
}

namespace velkaris::p2p {

// The engine must outlive the returned object. Encoded indexes are this
// device's (the engine's device ID).
std::unique_ptr<EngineAccess> EngineAccessOf(sync::Engine& engine);

}  // namespace velkaris::p2p
