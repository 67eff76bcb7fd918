// fb2png FRAMEBUFFER OUTPUT.png: pictures the upgrader's one-bit screen.

#include <cstdio>
#include <fstream>
#include <vector>

#include "tools/FbPng.h"

// Reads at most one frame, checks its size, has FrameToPng encode it and writes the result; exit
// status 2 means wrong usage, 1 a file that couldn't be used.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FRAMEBUFFER OUTPUT.png\n", argv[0]);
        return 2;
    }
    // stdio rather than a stream: a stream throws on a read error (a directory).
    FILE* in = fopen(argv[1], "rb");
    // One byte more than a frame is asked for, so a longer file yields kFrameBytes + 1 and fails
    // the exact-size test below.
    std::vector<uint8_t> frame(fbpng::kFrameBytes + 1);
    size_t n = in ? fread(frame.data(), 1, frame.size(), in) : 0;
    bool readable = in && !ferror(in);
    if (in) fclose(in);
    if (!readable) {
        fprintf(stderr, "fb2png: cannot read %s\n", argv[1]);
        return 1;
    }
    if (n != fbpng::kFrameBytes) {
        fprintf(stderr, "fb2png: %s is not a frame of %zu bytes\n", argv[1], fbpng::kFrameBytes);
        return 1;
    }
    frame.resize(n);
    std::vector<uint8_t> png = fbpng::FrameToPng(frame.data(), frame.size());
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();
    // Tested after close, which flushes: only then is a late write error known. The partial
    // picture is removed.
    if (!out) {
        fprintf(stderr, "fb2png: cannot write %s\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
