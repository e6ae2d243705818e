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

// A folder's live entries, or none when they are still those of `Tag`.
struct FilesPage {
  std::string Tag;
  bool Changed = false;
  std::vector<FileDetail> Files;
};

struct FolderSummary {
  std::string ID;
  int KnownPeers = 0;  // devices ever met for the folder
  int Conflicts = 0;   // conflict copies among its live files
  int Waiting = 0;     // devices waiting for this device's approval
  // unix seconds since every device that answered keeps us waiting for its
  // approval; 0 when none does
  int64_t AwaitingApprovalSince = 0;
};

// One change of a file as the index recorded it.
struct ChangeEntry {
  std::string FolderID, FolderLabel, Path;
  std::string Kind;    // "created", "modified" or "deleted"
  std::string Device;  // the device that made it, by name where known
  int64_t Time = 0;    // when it was recorded, unix seconds
  int64_t Size = 0;
  bool IsDir = false;
};

struct FolderRef {
  std::string ID, Label;
};

struct DeviceEntry {
  std::string ID, Name;
  bool Connected = false;
  int64_t LastSeen = 0;  // unix seconds, 0 = never
  std::string Address;
  std::vector<FolderRef> Folders;  // shared with it
  std::vector<FolderRef> Waiting;  // where it waits for this device's approval
};

// A file moving between this device and another one right now.
struct TransferInfo {
  std::string Peer, PeerName;  // the other device
  std::string FolderID, FolderLabel, Path;
  std::string Direction;  // "download": fetched from that device; "upload": sent to it
  int64_t Done = 0, Total = 0;  // bytes of this transfer (blocks already here do not travel)
  int64_t ElapsedMs = 0;
};

// A conflict copy and the file it stands beside; times are unix seconds.
struct ConflictInfo {
  std::string Copy, Path;  // relative paths
  std::string CopyDevice, OriginalDevice;
  int64_t CopySize = 0, CopyTime = 0;
  bool OriginalExists = false;
  int64_t OriginalSize = 0, OriginalTime = 0;
};

// The configuration file that could not be read at start: the program runs on
// defaults, and the unreadable file was kept as KeptAs ("" when keeping failed).
struct ConfigProblem {
  bool Broken = false;
  std::string Reason, KeptAs;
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
