// Placeholder page until the page's files are embedded.
#include "server/monitor/page_assets.h"

namespace pelmora {
namespace {
constexpr PageAsset kAssets[] = {
    {"/", "text/html; charset=utf-8", "<!doctype html><title>Pelmora</title><p>Pelmora</p>"},
    {"/login", "text/html; charset=utf-8",
     "<!doctype html><title>Pelmora</title><form method=post action=/login><input "
     "name=token type=password><button>OK</button></form>"},
};
}  // namespace
std::span<const PageAsset> PageAssets() { return kAssets; }
}  // namespace pelmora
