// The reference model on one file, for the shell tests:
//   model_convert IMAGE CONVERTED   writes what mmconv must write for IMAGE;
//                                   exits 1 if mmconv must refuse it.
#include <fstream>
#include <iostream>
#include <iterator>

#include "model.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: model_convert IMAGE CONVERTED\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  const model::Result result = model::convert(image);
  if (!result.accepted) return 1;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(result.converted.data()),
            static_cast<std::streamsize>(result.converted.size()));
  return out ? 0 : 2;
}
