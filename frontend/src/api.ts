// Typed calls of the program's bindings. Lists may arrive as null.

import { call } from './bridge';
import { list } from './logic';
import type {
  BandwidthLimits, ChangeEntry, ConfigProblem, ConflictInfo, DeviceEntry, FilesPage, FolderSummary, DeviceInfo, FileDetail, FileVersion, FolderInfo, FolderPeerInfo, LocalChange, PendingPeerInfo, TransferInfo, UpdateInfo,
} from './types';

export const api = {
  getFolders: async () => list(await call<FolderInfo[] | null>('GetFolders')),
  getDeviceInfo: () => call<DeviceInfo>('GetDeviceInfo'),
  getConnectionInfo: () => call<Record<string, unknown> | null>('GetConnectionInfo'),
  getPlatform: () => call<string>('GetPlatform'),
  addFolder: (label: string, path: string, readOnly: boolean) => call<string>('AddFolder', label, path, readOnly),
  joinFolder: (key: string, label: string, path: string, readOnly: boolean) =>
    call<null>('JoinFolder', key, label, path, readOnly),
  selectFolder: () => call<string>('SelectFolder'),
  removeFolder: (id: string) => call<null>('RemoveFolder', id),
  getFolderFiles: async (id: string) => list(await call<FileDetail[] | null>('GetFolderFiles', id)),
  getFolderPeers: async (id: string) => list(await call<FolderPeerInfo[] | null>('GetFolderPeers', id)),
  getPendingPeers: async (id: string) => list(await call<PendingPeerInfo[] | null>('GetPendingPeers', id)),
  setAutoAcceptPeers: (id: string, on: boolean) => call<null>('SetAutoAcceptPeers', id, on),
  approvePeer: (folderId: string, peerId: string) => call<null>('ApprovePeer', folderId, peerId),
  rejectPeer: (folderId: string, peerId: string) => call<null>('RejectPeer', folderId, peerId),
  getFileVersions: async (id: string) => list(await call<FileVersion[] | null>('GetFileVersions', id)),
  restoreFileVersion: (folderId: string, versionId: string) =>
    call<null>('RestoreFileVersion', folderId, versionId),
  getLocalChanges: async (id: string) => list(await call<LocalChange[] | null>('GetLocalChanges', id)),
  revertLocalChanges: (id: string) => call<null>('RevertLocalChanges', id),
  getFolderFilesIfChanged: (id: string, tag: string) => call<FilesPage>('GetFolderFilesIfChanged', id, tag),
  getFolderSummaries: async () => list(await call<FolderSummary[] | null>('GetFolderSummaries')),
  setFolderPaused: (id: string, paused: boolean) => call<null>('SetFolderPaused', id, paused),
  rescanFolder: (id: string) => call<null>('RescanFolder', id),
  setFolderLabel: (id: string, label: string) => call<null>('SetFolderLabel', id, label),
  openFolder: (path: string) => call<null>('OpenFolderInExplorer', path),
  getConflicts: async (id: string) => list(await call<ConflictInfo[] | null>('GetConflicts', id)),
  resolveConflict: (id: string, copy: string, keep: 'original' | 'copy' | 'both') =>
    call<null>('ResolveConflict', id, copy, keep),
  getDevices: async () => list(await call<DeviceEntry[] | null>('GetDevices')),
  getTransfers: async () => list(await call<TransferInfo[] | null>('GetTransfers')),
  getNodeAddr: () => call<string>('GetNodeAddr'),
  connectToPeer: (addr: string) => call<null>('ConnectToPeer', addr),
  getRecentChanges: async (id: string) => list(await call<ChangeEntry[] | null>('GetRecentChanges', id)),
  getLogPath: () => call<string>('GetLogPath'),
  getConfigProblem: () => call<ConfigProblem>('GetConfigProblem'),
  setDeviceName: (name: string) => call<null>('SetDeviceName', name),
  getBandwidthLimits: () => call<BandwidthLimits>('GetBandwidthLimits'),
  setBandwidthLimits: (upload: number, download: number) => call<null>('SetBandwidthLimits', upload, download),
  getVersion: () => call<string>('GetVersion'),
  getLanguage: () => call<string>('GetLanguage'),
  setLanguage: (lang: string) => call<null>('SetLanguage', lang),
  checkForUpdate: () => call<UpdateInfo>('CheckForUpdate'),
  applyUpdate: () => call<string>('ApplyUpdate'),
  restartApp: () => call<null>('RestartApp'),
  quitApp: () => call<null>('QuitApp'),
  getCloseBehaviour: () => call<string>('GetCloseBehaviour'),
};

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
