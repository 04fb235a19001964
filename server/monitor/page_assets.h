// The operator's page, compiled into the binary: no file is read to serve it.
#pragma once

#include <span>
#include <string_view>

namespace pelmora {

struct PageAsset {
  std::string_view path;  // "/", "/login", "/page.css", "/page.js"
  std::string_view content_type;
  std::string_view body;
};

std::span<const PageAsset> PageAssets();

}  // namespace pelmora
