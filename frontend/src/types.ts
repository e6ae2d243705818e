// Records as the bindings hand them over (JSON keys kept as they arrive).

export interface FolderInfo {
  id: string;
  label: string;
  path: string;
  read_only: boolean;
  paused: boolean;
  state: string;
  file_count: number;
  total_size: number;
  last_scan: number;
  error: string;
  share_key: string;
  connected_peers: number;
  sync_total: number;
  sync_done: number;
  sync_bytes: number;
  sync_total_bytes: number;
  sync_errors?: string[] | null;
  auto_accept_peers: boolean;
  // A machine code ("marker_missing", "path_refused", "disk_full"); absent when none.
  problem?: string;
  // Read-only folders: local changes kept local; absent when 0.
  local_changes?: number;
}

export interface DeviceInfo {
  id: string;
  name: string;
  listen_port: number;
}

export interface FolderPeerInfo {
  id: string;
  name: string;
  connected: boolean;
  last_seen: string;
}

export interface PendingPeerInfo {
  id: string;
  name: string;
  requested_at: string;
}

export interface FileDetail {
  path: string;
  name: string;
  size: number;
  mod_time: number;
  is_dir: boolean;
}

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
  release_notes: string;
  download_url: string;
}

export interface FileVersion {
  id: string;
  path: string;
  size: number;
  kept_at: number;
  mod_time: number;
}

export interface LocalChange {
  path: string;
  kind: string;
  size: number;
  mod_time: number;
}

export interface FolderSummary {
  id: string;
  known_peers: number;
  conflicts: number;
  waiting?: number;
  // unix seconds since every device that answered keeps this one waiting for its approval; 0: none does
  awaiting_approval_since?: number;
}

export interface FolderRef {
  id: string;
  label: string;
}

export interface DeviceEntry {
  id: string;
  name: string;
  connected: boolean;
  last_seen: number;
  address: string;
  folders?: FolderRef[] | null;
  waiting?: FolderRef[] | null;
}

export interface TransferInfo {
  peer: string;
  peer_name: string;
  folder_id: string;
  folder_label: string;
  path: string;
  direction: 'download' | 'upload';
  done: number;
  total: number;
  elapsed_ms: number;
}

export interface FilesPage {
  tag: string;
  changed: boolean;
  files?: FileDetail[] | null;
}

export interface ConfigProblem {
  broken: boolean;
  reason: string;
  kept_as: string;
}

export interface ConflictInfo {
  copy: string;
  path: string;
  copy_device: string;
  copy_size: number;
  copy_time: number;
  original_exists: boolean;
  original_device: string;
  original_size: number;
  original_time: number;
}

export interface ChangeEntry {
  folder_id: string;
  folder_label: string;
  path: string;
  kind: string;
  device: string;
  time: number;
  size: number;
  is_dir: boolean;
}

// Bytes per second; 0: no limit.
export interface BandwidthLimits {
  max_upload_rate: number;
  max_download_rate: number;
}
