// The operator's page (server/monitor/page), compiled into the server: each file with the
// path it is served at. The definition is generated at build time (cmake/EmbedFiles.cmake).
#pragma once

#include <span>
#include <string_view>

namespace pelmora {

struct PageAsset {
  std::string_view path;          // "/", "/login", "/page.css", "/page.js"
  std::string_view content_type;  // with charset=utf-8 for text
  std::string_view body;
};

// Every file of the page, in a fixed order; the views point into the program's constants.
std::span<const PageAsset> PageAssets();

}  // namespace pelmora
