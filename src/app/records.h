// The flat records that the bindings hand to the page. Their JSON keys are set
// where they are encoded (bindings.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkaris::app {

struct FolderInfo {
  std::string ID, Label, Path;
  bool ReadOnly = false, Paused = false;
  std::string State;  // "" while the engine has no status for the folder
  int64_t FileCount = 0, TotalSize = 0, LastScan = 0;
  std::string Error;
  std::string Problem;  // the engine's problem code; left out of the JSON when empty
  std::string ShareKey;
  int ConnectedPeers = 0;
  int SyncTotal = 0, SyncDone = 0;
  int64_t SyncBytes = 0, SyncTotalBytes = 0;
  std::vector<std::string> SyncErrors;  // left out of the JSON when empty
  bool AutoAcceptPeers = false;
  int LocalChanges = 0;  // read-only folders; left out of the JSON when 0
};

// One change kept on this device in a read-only folder.
struct LocalChangeInfo {
  std::string Path;
  std::string Kind;  // "modified", "created" or "deleted"
  int64_t Size = 0;
  int64_t ModTime = 0;
};

struct DeviceInfo {
  std::string ID, Name;
  int64_t ListenPort = 0;
};

// Bytes per second; 0: no limit.
struct BandwidthLimits {
  int64_t Upload = 0, Download = 0;
};

struct PeerDisplayInfo {
  std::string ID, Name;
  bool Connected = false;
  std::string LastSeen, Address;
};

struct FolderPeerInfo {
  std::string ID, Name;
  bool Connected = false;
  std::string LastSeen;
};

struct PendingPeerInfo {
  std::string ID, Name, RequestedAt;
};

struct FileDetail {
  std::string Path, Name;
  int64_t Size = 0, ModTime = 0;
  bool IsDir = false;
};

// Offline: only {"status": "offline"}.
struct ConnectionInfo {
  bool Offline = true;
  std::string PeerID;
  std::vector<std::string> ListenAddrs;
  int ConnectedCnt = 0;
  bool DHTReady = false, SignalingOK = false;
  int OutdatedCnt = 0;
};

}  // namespace velkaris::app
