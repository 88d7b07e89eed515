// The phone page as the build carries it: one zlib stream, defined by the source generated from
// ui/mobile's build.
#pragma once

#include <cstddef>

namespace quelt_lib::mobile {

struct CompressedPage {
  const unsigned char* data;
  size_t size;
  size_t rawSize;
};

CompressedPage compressed_mobile_page();

}  // namespace quelt_lib::mobile
