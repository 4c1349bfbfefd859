// Reads TAZU's frame-sharing output (PipeWire video sources), as a receiving video program would:
//   tazu-frame-reader list                       every source: name, PipeWire node name, "alive"
//   tazu-frame-reader size <source>              "<width>x<height> frame <n>" of the latest frame
//   tazu-frame-reader pixel <source> <x> <y>     "B G R A" of one pixel of the latest frame
//   tazu-frame-reader dump <source> <file>       the latest frame's BGRA bytes into the file
// <source> is a source name or a node name. The latest frame is the first one that arrives after
// connecting (TAZU sends its latest frame again to a consumer that joins); 10 s at most.
// Exit status 0 on success, 1 when there is no daemon, no source or no frame, 2 for a usage error.
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pipewire/PipeWireVideoReader.hpp"

namespace {

constexpr const char* usage = "tazu-frame-reader list | size <source> | pixel <source> <x> <y> | dump <source> <file>";

std::optional<std::uint32_t> number(std::string_view text)
{
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int list()
{
    auto sources = tazu::PipeWireVideoReader::list();
    if (!sources) {
        std::cerr << "no PipeWire daemon answers\n";
        return 1;
    }
    for (const auto& source : *sources) {
        std::cout << source.sourceName << "\t" << source.nodeName << "\talive\n";
    }
    return 0;
}

std::optional<tazu::SharedFrame> latestFrame(const std::string& source)
{
    auto reader = tazu::PipeWireVideoReader::open(source);
    if (!reader) {
        std::cerr << "no frame source named " << source << "\n";
        return std::nullopt;
    }
    auto frame = reader->next();
    if (!frame) {
        std::cerr << "no frame\n";
    }
    return frame;
}

int pixel(const std::string& source, std::string_view xText, std::string_view yText)
{
    auto x = number(xText), y = number(yText);
    if (!x || !y) {
        std::cerr << "usage: " << usage << "\n";
        return 2;
    }
    auto frame = latestFrame(source);
    if (!frame) {
        return 1;
    }
    if (*x >= frame->width || *y >= frame->height) {
        std::cerr << "outside the " << frame->width << "x" << frame->height << " frame\n";
        return 1;
    }
    const auto* p = &frame->bgra[(std::size_t{*y} * frame->width + *x) * 4];
    std::cout << int(p[0]) << " " << int(p[1]) << " " << int(p[2]) << " " << int(p[3]) << "\n";
    return 0;
}

int dump(const std::string& source, const std::string& file)
{
    auto frame = latestFrame(source);
    if (!frame) {
        return 1;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(frame->bgra.data()), static_cast<std::streamsize>(frame->bgra.size()));
    if (!out) {
        std::cerr << "could not write " << file << "\n";
        return 1;
    }
    std::cout << frame->width << "x" << frame->height << " frame " << frame->frameNumber << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "list" && argc == 2) {
        return list();
    }
    if (command == "size" && argc == 3) {
        auto frame = latestFrame(argv[2]);
        if (!frame) {
            return 1;
        }
        std::cout << frame->width << "x" << frame->height << " frame " << frame->frameNumber << "\n";
        return 0;
    }
    if (command == "pixel" && argc == 5) {
        return pixel(argv[2], argv[3], argv[4]);
    }
    if (command == "dump" && argc == 4) {
        return dump(argv[2], argv[3]);
    }
    std::cerr << "usage: " << usage << "\n";
    return 2;
}
