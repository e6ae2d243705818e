/*
 * Stores peers and their folder pairs in the tables peers and peer_folders, and turns peer rows
 * into PeerInfo values. An operation leases a connection, prepares its SQL, binds values and
 * steps; a failure at one of these stages is returned as the error, except in
 * CountConnectedFolderPeers. Operations that need several statements open a Tx right after the
 * lease and before preparing. Locals die in reverse order, so an early return releases the
 * statements, rolls back, and only then gives the connection back to the pool.
 */
#include <ctime>

#include "base/json.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace velkaris::store {

namespace {

// scanPeer reads these by position, so a change of order here must be made there too. A query
// using the list has to give peers the alias p.
constexpr const char* kPeerColumns = "p.id, p.name, p.addresses, p.last_seen, p.connected, p.created_at";

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Anything but a JSON array of strings reads as no addresses: the column is
// advisory and a bad value must not hide the peer.
std::vector<std::string> decodeAddresses(std::string_view text) {
  std::vector<std::string> out;
  auto j = base::json::Parse(text);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    // One element of another type discards the whole list: ["a", 5] yields no addresses, not just
    // "a".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// No addresses are written as null, as the transport never supplies them.
std::string encodeAddresses(const std::vector<std::string>& addrs) {
  // decodeAddresses sees that null is not an array and returns an empty list, so the round trip
  // holds.
  if (addrs.empty()) return "null";
  return base::json::Dump(base::json::Json(addrs));
}

PeerInfo scanPeer(const sql::Stmt& st) {
  PeerInfo p;
  p.ID = st.Text(0);
  p.Name = st.Text(1);
  p.Addresses = decodeAddresses(st.TextView(2));
  p.LastSeen = st.Int(3);
  p.Connected = st.Int(4) != 0;
  p.CreatedAt = st.Int(5);
  return p;
}

// Expects a statement that is bound but not yet stepped. An error midway drops the rows read so
// far, so the caller gets the full list or the error, never a part. No rows gives an empty list.
base::Result<std::vector<PeerInfo>> collectPeers(sql::Stmt& st) {
  std::vector<PeerInfo> out;
  for (;;) {
    auto row = st.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    out.push_back(scanPeer(st));
  }
}

}  // namespace

std::unique_ptr<PeerStore> NewPeerStore(DB& db) { return std::make_unique<PeerStore>(db); }

// LastSeen, CreatedAt and Folders of the argument are not used: the time is taken from the clock,
// and created_at is not named in the statement, so an update leaves it alone.
base::Status PeerStore::UpsertPeer(const PeerInfo& peer) {
  std::string addrs = encodeAddresses(peer.Addresses);
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  // Here excluded is the row the insert tried to store. If "nas" is stored and the new name is
  // empty, the CASE keeps "nas"; empty addresses, by contrast, do overwrite the stored ones.
  auto st = (*conn)->Prepare(
      "INSERT INTO peers (id, name, addresses, last_seen, connected) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET "
      "name = CASE WHEN excluded.name != '' THEN excluded.name ELSE peers.name END, "
      "addresses = excluded.addresses, last_seen = excluded.last_seen, "
      "connected = excluded.connected");
  if (!st) return base::Fail(st.error());
  st->Bind(1, peer.ID).Bind(2, peer.Name).Bind(3, addrs).Bind(4, unixNow()).Bind(5, peer.Connected);
  return st->Run();
}

base::Result<std::optional<PeerInfo>> PeerStore::GetPeer(std::string_view id) {
  // Built once, on the first call. The text is the key of the statement cache, so later calls on
  // the same connection reuse the compiled statement.
  static const std::string q = std::string("SELECT ") + kPeerColumns + " FROM peers p WHERE p.id = ?";
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare(q);
  if (!st) return base::Fail(st.error());
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  // An unknown id is a success holding an empty optional, distinct from a failed query.
  if (!*row) return std::optional<PeerInfo>();
  return std::optional<PeerInfo>(scanPeer(*st));
}

base::Result<std::vector<PeerInfo>> PeerStore::ListPeers() {
  static const std::string q =
      std::string("SELECT ") + kPeerColumns + " FROM peers p ORDER BY p.last_seen DESC";
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare(q);
  if (!st) return base::Fail(st.error());
  return collectPeers(*st);
}

// last_seen moves on a disconnect as well, so for a peer that has gone it holds the time it was
// marked so.
base::Status PeerStore::SetPeerConnected(std::string_view id, bool connected) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare("UPDATE peers SET connected = ?, last_seen = ? WHERE id = ?");
  if (!st) return base::Fail(st.error());
  st->Bind(1, connected).Bind(2, unixNow()).Bind(3, id);
  return st->Run();
}

// Unlike SetPeerConnected this leaves last_seen alone, so the order of ListPeers survives the
// reset.
base::Status PeerStore::ResetAllConnected() {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  return (*conn)->Exec("UPDATE peers SET connected = 0");
}

// Foreign keys are off, so a pair can be stored for an id without a row in peers; the joins below
// then pass over it.
base::Status PeerStore::AddPeerFolder(std::string_view id, std::string_view folderID) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare("INSERT OR IGNORE INTO peer_folders (peer_id, folder_id) VALUES (?, ?)");
  if (!st) return base::Fail(st.error());
  st->Bind(1, id).Bind(2, folderID);
  return st->Run();
}

// The delete and the inserts share one transaction: a failed insert brings the old folders back.
// An empty list just removes them all.
base::Status PeerStore::SetPeerFolders(std::string_view id,
                                       const std::vector<std::string>& folderIDs) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return base::Fail(tx.error());
  auto del = (*conn)->Prepare("DELETE FROM peer_folders WHERE peer_id = ?");
  if (!del) return base::Fail(del.error());
  del->Bind(1, id);
  if (auto r = del->Run(); !r) return r;
  auto ins = (*conn)->Prepare("INSERT OR IGNORE INTO peer_folders (peer_id, folder_id) VALUES (?, ?)");
  if (!ins) return base::Fail(ins.error());
  for (const auto& f : folderIDs) {
    ins->Bind(1, id).Bind(2, f);
    if (auto r = ins->Run(); !r) return r;
    // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
    // folder's Bind would fail without this.
    ins->Reset();
  }
  return tx->Commit();
}

base::Result<std::vector<std::string>> PeerStore::GetPeerFolders(std::string_view id) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare("SELECT folder_id FROM peer_folders WHERE peer_id = ?");
  if (!st) return base::Fail(st.error());
  st->Bind(1, id);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    out.push_back(st->Text(0));
  }
}

// connected is 0 or 1, so DESC puts 1 first: a connected peer last seen at 100 comes before a
// disconnected one last seen at 900.
base::Result<std::vector<PeerInfo>> PeerStore::GetFolderPeers(std::string_view folderID) {
  static const std::string q = std::string("SELECT ") + kPeerColumns +
                               " FROM peers p JOIN peer_folders pf ON pf.peer_id = p.id "
                               "WHERE pf.folder_id = ? ORDER BY p.connected DESC, p.last_seen DESC";
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto st = (*conn)->Prepare(q);
  if (!st) return base::Fail(st.error());
  st->Bind(1, folderID);
  return collectPeers(*st);
}

// An error cannot be told apart from a true count of 0 here; a caller that needs the difference
// has to use GetFolderPeers.
int PeerStore::CountConnectedFolderPeers(std::string_view folderID) {
  auto conn = db.Conn();
  if (!conn) return 0;
  auto st = (*conn)->Prepare(
      "SELECT COUNT(*) FROM peer_folders pf JOIN peers p ON p.id = pf.peer_id "
      "WHERE pf.folder_id = ? AND p.connected = 1");
  if (!st) return 0;
  st->Bind(1, folderID);
  auto row = st->Step();
  if (!row || !*row) return 0;
  return static_cast<int>(st->Int(0));
}

// The order matters: the second delete finds its peers by the pairs the first one left. A peer
// that never had a folder goes too.
base::Result<int> PeerStore::Prune(const std::vector<std::string>& keep) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return base::Fail(tx.error());
  {
    // Only placeholders are added to the text; the folder IDs are bound.
    std::string q = "DELETE FROM peer_folders";
    if (!keep.empty()) {
      q += " WHERE folder_id NOT IN (";
      // Three folders give "(?, ?, ?)", and keep[0] is bound to parameter 1 below.
      for (size_t i = 0; i < keep.size(); i++) q += i ? ", ?" : "?";
      q += ")";
    }
    // The text varies with the size of keep, so caching it would leave one more statement on the
    // connection for each new size.
    auto st = (*conn)->PrepareOnce(q);
    if (!st) return base::Fail(st.error());
    for (size_t i = 0; i < keep.size(); i++) st->Bind(static_cast<int>(i + 1), keep[i]);
    if (auto r = st->Run(); !r) return base::Fail(r.error());
  }
  auto st = (*conn)->Prepare("DELETE FROM peers WHERE id NOT IN (SELECT peer_id FROM peer_folders)");
  if (!st) return base::Fail(st.error());
  if (auto r = st->Run(); !r) return base::Fail(r.error());
  // Has to be read before another write on this connection replaces the count; it covers the peers
  // deleted, not the pairs.
  int removed = static_cast<int>((*conn)->Changes());
  if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  return removed;
}

// With foreign keys off nothing cascades, so the pairs are deleted explicitly, in the same
// transaction as the peer.
base::Status PeerStore::DeletePeer(std::string_view id) {
  auto conn = db.Conn();
  if (!conn) return base::Fail(conn.error());
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return base::Fail(tx.error());
  const char* const steps[] = {"DELETE FROM peer_folders WHERE peer_id = ?",
                               "DELETE FROM peers WHERE id = ?"};
  for (const char* q : steps) {
    auto st = (*conn)->Prepare(q);
    if (!st) return base::Fail(st.error());
    st->Bind(1, id);
    if (auto r = st->Run(); !r) return r;
  }
  return tx->Commit();
}

}  // namespace velkaris::store
