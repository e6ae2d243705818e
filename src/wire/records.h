// The JSON records that devices exchange, and their envelope.
//
// Writing is byte-exact: keys in a fixed order, empty optional keys left out,
// strings escaped the same way on every device, so a peer sees the same bytes
// whatever device wrote them. Reading is lenient: unknown keys are ignored,
// missing keys leave a field empty, keys match without regard to letter case,
// and the last of duplicate keys wins. A value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkaris::wire {

// Envelope types.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeIndexRequest = "index_request";
inline constexpr std::string_view kTypeIndexResponse = "index_response";
inline constexpr std::string_view kTypeBlockRequest = "block_request";
inline constexpr std::string_view kTypeBlockResponse = "block_response";
inline constexpr std::string_view kTypeIndexNotify = "index_notify";
inline constexpr std::string_view kTypeFileTransferRequest = "file_transfer_req";
inline constexpr std::string_view kTypeDeltaRequest = "delta_request";
inline constexpr std::string_view kTypeDeltaResponse = "delta_response";
inline constexpr std::string_view kTypeFilesRequest = "files_request";

// Index answer statuses.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusNotModified = "not_modified";
inline constexpr std::string_view kStatusNotReady = "not_ready";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusUnknown = "unknown";

struct Hello {
  std::vector<std::string> Proofs;  // written as [] when empty
  std::string DeviceName;           // omitted when empty
  bool operator==(const Hello&) const = default;
};

struct IndexRequest {
  std::string Folder;  // public folder ID
  std::string Auth;
  std::vector<std::string> IfNoneMatch;  // omitted when empty
  bool operator==(const IndexRequest&) const = default;
};

struct IndexResponse {
  std::string Status;
  std::string ETag;   // omitted when empty
  std::string Files;  // a JSON value's text, embedded unchanged; omitted when empty
  // When set, written in place of Files: the answering side's cached encoding
  // of a whole folder, shared instead of copied. Never set by Decode.
  std::shared_ptr<const std::string> SharedFiles;
  bool operator==(const IndexResponse&) const = default;
};

struct IndexNotify {
  std::string Folder;
  std::string Auth;
  std::string ETag;
  bool operator==(const IndexNotify&) const = default;
};

struct BlockRequest {
  std::string Folder;
  std::string Auth;
  std::string FilePath;
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string Hash;
  bool operator==(const BlockRequest&) const = default;
};

struct BlockResponse {
  std::optional<std::string> Data;  // raw bytes; nullopt is written as null
  std::string Error;                // omitted when empty
  bool operator==(const BlockResponse&) const = default;
};

struct FileTransferBlock {
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string Hash;
  bool operator==(const FileTransferBlock&) const = default;
};

struct FileTransferRequest {
  std::string Folder;
  std::string Auth;
  std::string FilePath;
  std::vector<FileTransferBlock> Blocks;
  bool operator==(const FileTransferRequest&) const = default;
};

// A changed block asked for as instructions against the BaseSize bytes the
// asker holds at the same offset, signed in windows of Window bytes.
struct DeltaRequest {
  std::string Folder;
  std::string Auth;
  std::string FilePath;
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string Hash;
  int64_t BaseSize = 0;
  int64_t Window = 0;
  bool operator==(const DeltaRequest&) const = default;
};

struct DeltaResponse {
  std::string Error;  // omitted when empty
  bool operator==(const DeltaResponse&) const = default;
};

// A small file whose one block is the whole file.
struct FilesEntry {
  std::string FilePath;
  int64_t Size = 0;
  std::string Hash;
  bool operator==(const FilesEntry&) const = default;
};

struct FilesRequest {
  std::string Folder;
  std::string Auth;
  std::vector<FilesEntry> Files;
  bool operator==(const FilesRequest&) const = default;
};

// Payload text of each record.
std::string Encode(const Hello& r);
std::string Encode(const IndexRequest& r);
std::string Encode(const IndexResponse& r);
std::string Encode(const IndexNotify& r);
std::string Encode(const BlockRequest& r);
std::string Encode(const BlockResponse& r);
std::string Encode(const FileTransferRequest& r);
std::string Encode(const DeltaRequest& r);
std::string Encode(const DeltaResponse& r);
std::string Encode(const FilesRequest& r);

// Decoding from a payload's text. A payload of null gives an empty record.
base::Status Decode(std::string_view payload, Hello& out);
base::Status Decode(std::string_view payload, IndexRequest& out);
base::Status Decode(std::string_view payload, IndexResponse& out);
base::Status Decode(std::string_view payload, IndexNotify& out);
base::Status Decode(std::string_view payload, BlockRequest& out);
base::Status Decode(std::string_view payload, BlockResponse& out);
base::Status Decode(std::string_view payload, FileTransferRequest& out);
base::Status Decode(std::string_view payload, DeltaRequest& out);
base::Status Decode(std::string_view payload, DeltaResponse& out);
base::Status Decode(std::string_view payload, FilesRequest& out);

// The envelope {"type":...,"payload":...}; the payload is embedded unchanged.
std::string EncodeMessage(std::string_view type, std::string_view payload);
// EncodeMessage(type, Encode(r)) in three parts, the middle one the entry list
// itself (no copy of it): an index answer carries a whole folder's list, and is
// written without ever being joined.
struct MessageParts {
  std::string head;
  std::string_view files;
  std::string tail;
};
MessageParts EncodeMessageParts(std::string_view type, const IndexResponse& r);

struct MessageView {
  std::string Type;
  std::string_view Payload;  // points into the text given to DecodeMessage
};
// Checks that the whole text is valid JSON and finds the envelope's members.
base::Result<MessageView> DecodeMessage(std::string_view text);

// Decodes an envelope and its payload into `out`; the envelope type is not checked.
template <class Record>
base::Status DecodeEnvelope(std::string_view text, Record& out) {
  auto m = DecodeMessage(text);
  if (!m) return base::Fail(m.error());
  return Decode(m->Payload, out);
}

// The same for an index answer, whose file list is cut out of `text` in place
// rather than copied: the list can be most of a 128 MiB frame.
base::Status DecodeEnvelope(std::string&& text, IndexResponse& out);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace velkaris::wire
