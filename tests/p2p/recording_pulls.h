// Pulls that run no pass: each request is handed to `onPass`, and the rest is
// ignored. For tests of the transport alone.
#pragma once

#include <functional>
#include <string>

#include "p2p/pull_link.h"

namespace velkaris::p2p::testing {

struct RecordingPulls : Pulls {
  std::function<void(const std::string& peer, const std::string& folder)> onPass;

  void Starting() override {}
  base::Status RequestPass(const PairKey& pair) override {
    if (onPass) onPass(pair.Peer, pair.Folder);
    return base::Ok();
  }
  void CancelPasses(const std::function<bool(const PairKey&)>&) override {}
  void CancelFolder(const std::string&) override {}
  void ResetPair(const PairKey&) override {}
  void Announced(const PairKey&) override {}
};

}  // namespace velkaris::p2p::testing
