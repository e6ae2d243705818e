/*
 * Adapts a sync::Engine to the EngineAccess interface. The adapter holds nothing but a reference
 * to the engine, so calls act on the engine's own state. Most pass straight through; a folder's
 * problem code is reduced to yes or no, and an encoded index is repacked into the interface's own
 * type.
 */
#include "p2p/engine_access.h"

#include "sync/engine.h"

namespace velkaris::p2p {

namespace {

class engineView : public EngineAccess {
 public:
  explicit engineView(sync::Engine& e) : e(e) {}
  bool FolderReady(const std::string& folderID) override { return e.FolderReady(folderID); }
  bool FolderUnavailable(const std::string& folderID) override {
    const std::string code = e.FolderProblem(folderID);
    // Just these two codes count as unavailable; a folder with another problem code, or none,
    // gives false.
    return code == sync::kProblemMarkerMissing || code == sync::kProblemPathRefused;
  }
  base::Result<Encoded> EncodedIndex(const std::string& folderID) override {
    auto enc = e.GetIndexManager()->EncodedIndex(folderID, e.DeviceID());
    if (!enc) return base::Fail(enc.error());
    return Encoded{std::move(enc->Bytes), std::move(enc->ETag)};
  }
  store::PeerStore* PeerStore() override { return e.GetPeerStore(); }
  void SetProblems(const std::string& folderID, const std::string& key, std::vector<std::string> problems) override {
    e.SetProblems(folderID, key, std::move(problems));
  }
  void SetCallbacks(std::function<void(const std::string&)> onIndexUpdate,
                    std::function<void(const std::string&)> onFolderReady, std::function<void()> onPeriodicSync) override {
    // Each call replaces all three callbacks, so a caller must pass the full set every time.
    e.OnIndexUpdate = std::move(onIndexUpdate);
    e.OnFolderReady = std::move(onFolderReady);
    e.OnPeriodicSync = std::move(onPeriodicSync);
  }

 private:
  sync::Engine& e;
};

}  // namespace

std::unique_ptr<EngineAccess> EngineAccessOf(sync::Engine& engine) { return std::make_unique<engineView>(engine); }

}  // namespace velkaris::p2p
