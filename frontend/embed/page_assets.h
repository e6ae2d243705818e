// The page's built files, compiled into the program.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velkaris::shell {

struct PageAsset {
  std::string_view path;         // from the page root, e.g. "index.html", "assets/index.js"
  std::string_view content_type;  // with "; charset=utf-8" for text
  const unsigned char* data;
  std::size_t size;

  std::string_view Text() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Every built file, in path order.
std::span<const PageAsset> PageAssets();

// A leading "/" is ignored; "" and "/" name "index.html". Null when absent.
const PageAsset* FindPageAsset(std::string_view path);

}  // namespace velkaris::shell
