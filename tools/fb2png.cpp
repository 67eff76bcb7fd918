// fb2png FRAMEBUFFER OUTPUT.png: pictures the upgrader's one-bit screen.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/FbPng.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FRAMEBUFFER OUTPUT.png\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "fb2png: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (frame.size() != fbpng::kFrameBytes) {
        fprintf(stderr, "fb2png: %s holds %zu bytes, a frame is %zu\n", argv[1], frame.size(),
                fbpng::kFrameBytes);
        return 1;
    }
    std::vector<uint8_t> png = fbpng::FrameToPng(frame.data(), frame.size());
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) {
        fprintf(stderr, "fb2png: cannot write %s\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
