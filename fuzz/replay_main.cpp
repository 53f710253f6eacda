// Replays a fuzz target's corpus without libFuzzer, for the ordinary test suite: every file in the
// folders named on the command line goes through LLVMFuzzerTestOneInput once, in name order, and
// a mismatch with the model aborts there. A folder with no inputs fails, so it cannot pass idle.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER...\n", argv[0]);
    return 2;
  }
  for (int a = 1; a < argc; ++a) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(argv[a], error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (error || files.empty()) {
      std::fprintf(stderr, "replay: no inputs in %s\n", argv[a]);
      return 1;
    }
    std::sort(files.begin(), files.end());
    std::size_t bytes = 0;
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
      }
      // Printed first, so that an abort names the input that caused it.
      std::fprintf(stderr, "replay: %s\n", path.filename().c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      bytes += input.size();
    }
    std::printf("replay: %zu inputs, %zu bytes from %s, all as the model has them\n", files.size(),
                bytes, argv[a]);
  }
  return 0;
}
