// Path rules shared by every subsystem. A relative path inside a folder uses "/"
// separators, has no leading or trailing separator and is in Unicode NFC, whatever
// form the file system or a peer used. All functions are pure and thread-safe.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velkaris::pathutil {

// The text every conflict copy carries in its base name.
inline constexpr std::string_view kConflictMarker = ".sync-conflict-";

// The string in Unicode NFC. Bytes that are not valid UTF-8 are kept as they are
// and the valid runs around them are normalised, so no input is ever lost.
std::string NFC(std::string_view s);
bool IsNFC(std::string_view s);

// Backslashes become "/", then NFC.
std::string Normalize(std::string_view path);

// Joins the non-empty elements with the platform separator and cleans the result
// lexically (duplicate separators collapsed, "." dropped, ".." resolved against
// the element before it), then normalises it. All elements empty gives "".
std::string Join(std::span<const std::string_view> elems);
std::string Join(std::initializer_list<std::string_view> elems);

// Lexical cleaning by the platform's separator rules; "" cleans to ".".
std::string Clean(std::string_view path);

// A relative path in the platform's separator form.
std::string ToOS(std::string_view rel);

// The last element; "/" and "\" both separate, trailing separators are ignored,
// "" gives "." and a path of separators only gives "/".
std::string_view BaseName(std::string_view path);

// True when a path received from anywhere may be synchronised: not empty, no NUL,
// no empty element, no element beginning with ".", and a path a Windows device can
// hold inside its root (no leading separator, no ":", no reserved device name in
// any element, no way out through ".."). The Windows rules hold on every platform
// because any peer may be a Windows device.
bool IsSyncable(std::string_view path);

// True when the base name contains the conflict marker.
bool IsConflictFile(std::string_view path);
// True when the base name begins with "." (so also for "").
bool IsHidden(std::string_view path);
// True for the clutter files operating systems leave in directories. Looks at the
// whole string, so callers pass a base name.
bool IsJunk(std::string_view name);

// True when the name is a Windows device name, with or without trailing spaces and
// extensions ("nul", "COM1", "aux.txt", "CON ").
bool IsReservedName(std::string_view element);

// Unicode simple case folding, code point by code point (one code point always
// maps to one). Invalid UTF-8 bytes are kept.
std::string SimpleFold(std::string_view s);
// Equal when letter case is ignored under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace velkaris::pathutil
