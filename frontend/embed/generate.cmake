# cmake -DDIST=<dir> -DOUT=<file.cc> -P generate.cmake
# Writes the files under DIST as byte arrays with a sorted lookup table.
if(NOT IS_DIRECTORY "${DIST}" OR NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "no built page in ${DIST}")
endif()
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)

set(body "// Generated from the built page; do not edit.\n#include \"page_assets.h\"\n\n#include <algorithm>\n\nnamespace velkaris::shell {\nnamespace {\n\n")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${DIST}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the initialiser into lines of 32 bytes so compilers and editors cope.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  if(size EQUAL 0)
    set(bytes "0x00,")
  endif()
  string(APPEND body "const unsigned char kData${i}[] = {\n${bytes}\n};\n\n")

  get_filename_component(ext "${rel}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(type "application/json")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND table "    {\"${rel}\", \"${type}\", kData${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

string(APPEND body "const PageAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body [=[
std::span<const PageAsset> PageAssets() { return kAssets; }

const PageAsset* FindPageAsset(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto it = std::lower_bound(std::begin(kAssets), std::end(kAssets), path,
                             [](const PageAsset& a, std::string_view p) { return a.path < p; });
  if (it == std::end(kAssets) || it->path != path) return nullptr;
  return &*it;
}

}  // namespace velkaris::shell
]=])

# Rewrite only on change, so an unchanged page does not recompile.
set(tmp "${OUT}.tmp")
file(WRITE "${tmp}" "${body}")
file(COPY_FILE "${tmp}" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
