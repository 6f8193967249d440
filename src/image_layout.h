// The image file as the converter sees it.
//
// An image file is a header of H bytes followed by the pixel block. Every
// number in it is stored least significant byte first. The converter knows a
// few header fields: the header size H at 8, the mass count at 408, one 7-byte
// name per mass in a table of 192-byte entries from 717, and six image fields
// at the end of the header, addressed backwards from H (width at H - 78 up to
// the raster at H - 68). The pixel block starts at H and holds, for each
// plane, for each mass, `height` rows of `width` 16-bit pixels.
//
// The converted file has the same positions, with the carried bytes of each
// field stored most significant byte first. Of a field whose low byte or low
// 16 bits only are carried, those bytes go to the end of the field's span and
// the rest of the span stays zero (the mass count, 4 bytes at 408, lands at
// 411). The one exception is the mass names: they are written 200 bytes before
// the place they are read from. Every byte the converter does not write is
// zero, and the converted file ends one past the highest byte written.
#pragma once

#include <cstdint>

namespace mmconv::layout {

// Header size: 4 bytes, of which the low 16 bits are used.
inline constexpr std::uint64_t kHeaderSizeAt = 8;
inline constexpr std::uint64_t kHeaderSizeSpan = 4;

// Mass count: 4 bytes, of which the low byte is used.
inline constexpr std::uint64_t kMassCountAt = 408;
inline constexpr std::uint64_t kMassCountSpan = 4;

// Mass names: one 7-byte text per mass, 192 bytes apart.
inline constexpr std::uint64_t kNameAt = 717;
inline constexpr std::uint64_t kConvertedNameAt = 517;
inline constexpr std::uint64_t kNameStride = 192;
inline constexpr std::uint64_t kNameSize = 7;

// Image fields at the end of the header, as distances back from H. Each is a
// 2-byte integer except the raster, which is 4 bytes.
inline constexpr std::uint64_t kWidthBack = 78;
inline constexpr std::uint64_t kHeightBack = 76;
inline constexpr std::uint64_t kPixelDepthBack = 74;
inline constexpr std::uint64_t kUnlabelledBack = 72;
inline constexpr std::uint64_t kPlaneCountBack = 70;
inline constexpr std::uint64_t kRasterBack = 68;
inline constexpr std::uint64_t kShortSpan = 2;
inline constexpr std::uint64_t kRasterSpan = 4;

// The width is the first of the image fields, so a smaller header cannot hold
// them.
inline constexpr std::uint64_t kMinHeaderSize = kWidthBack;

// A pixel is 2 bytes, whatever the pixel depth says.
inline constexpr std::uint64_t kPixelSize = 2;

// Where the carried bytes of a field land in the converted file: the last
// `carried` bytes of its span.
constexpr std::uint64_t converted_at(std::uint64_t at, std::uint64_t span, std::uint64_t carried) {
  return at + span - carried;
}

constexpr std::uint64_t name_at(unsigned mass) { return kNameAt + kNameStride * mass; }
constexpr std::uint64_t converted_name_at(unsigned mass) {
  return kConvertedNameAt + kNameStride * mass;
}

}  // namespace mmconv::layout
