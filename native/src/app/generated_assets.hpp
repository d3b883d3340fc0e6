#pragma once
// Made at build time from the built page and the application icon.
#include <span>
#include <string_view>

#include "app/app_context.hpp"

namespace app::generated {

std::span<const EmbeddedAsset> web_asset_entries();
std::span<const std::string_view> script_hashes();
std::span<const unsigned char> default_window_icon();  // 32 x 32 RGBA

}  // namespace app::generated
