// Reading an .ico file: its directory is checked and its largest image
// found; every image must lie inside the file and hold a PNG or a bitmap
// header of the size the directory gives.
#pragma once

#include <cstdint>
#include <span>

#include "app/shell/shell.h"
#include "base/error.h"

namespace app {

base::Result<shell::Icon> DecodeIco(std::span<const uint8_t> file);

// Reads and decodes the file at path.
base::Result<shell::Icon> ReadIcoFile(const std::string& path);

}  // namespace app
